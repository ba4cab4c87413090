// Two windows; the renderer window's File menu echoes ./test.gcode, line by
// line, to standard output.
#include "lineio.h"
#include "toolkit.h"

#include <string>

#include <unistd.h>

namespace {

void readFileLBL(const std::string &file_path)
{
    std::string err;
    const lineio::File file = lineio::openForReading(file_path, err);
    if (!file) {
        lineio::writeAll(STDOUT_FILENO, err + "\n");
        return;
    }
    lineio::LineReader reader(file, file_path);
    while (const auto line = reader.nextLine())
        lineio::writeAll(STDOUT_FILENO, *line);
    err = reader.failure();
    if (err == "EOF")
        return;
    lineio::writeAll(STDOUT_FILENO, "Error reading file: " + err + "\n");
}

} // namespace

int main()
{
    toolkit::Application a = toolkit::createApplication();

    const toolkit::Window w = toolkit::createWindow(a, "GCode Renderer");
    const toolkit::MenuItem renderMenuItem = toolkit::makeMenuItem("Load", [] { readFileLBL("./test.gcode"); });
    const toolkit::MainMenu renderMenuBar = toolkit::makeMainMenu({toolkit::makeMenu("File", {renderMenuItem})});
    toolkit::setMainMenu(w, renderMenuBar);
    const toolkit::Label gc_render = toolkit::makeLabel("GCODE RENDER HERE");
    toolkit::setContent(w, gc_render);
    toolkit::requestSize(w, {640, 480});
    toolkit::show(w);

    const toolkit::Window w1 = toolkit::createWindow(a, "GCode Visualizer");
    const toolkit::Label gc_vis = toolkit::makeLabel("GCODE TO BE RENDERED HERE");
    toolkit::setContent(w1, gc_vis);
    toolkit::requestSize(w1, {480, 640});
    toolkit::show(w1);

    toolkit::runEventLoop(a);
}
