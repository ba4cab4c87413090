// The baseline for the program's start-up: the same two windows, labels and
// menu written with Qt alone, as any Qt program would.
#include <QApplication>
#include <QLabel>
#include <QMenuBar>
#include <QVBoxLayout>
#include <QWidget>

int main(int argc, char **argv)
{
    QApplication application(argc, argv);

    QWidget renderer;
    renderer.setWindowTitle("GCode Renderer");
    auto *rendererLayout = new QVBoxLayout(&renderer);
    auto *menuBar = new QMenuBar(&renderer);
    QMenu *file = menuBar->addMenu("File");
    file->addAction("Load");
    file->addSeparator();
    QObject::connect(file->addAction("Quit"), &QAction::triggered, &application, &QApplication::closeAllWindows);
    rendererLayout->setMenuBar(menuBar);
    rendererLayout->addWidget(new QLabel("GCODE RENDER HERE"));
    renderer.resize(640, 480);
    renderer.show();

    QWidget visualizer;
    visualizer.setWindowTitle("GCode Visualizer");
    auto *visualizerLayout = new QVBoxLayout(&visualizer);
    visualizerLayout->addWidget(new QLabel("GCODE TO BE RENDERED HERE"));
    visualizer.resize(480, 640);
    visualizer.show();

    return QApplication::exec();
}
