// The program's face onto the GUI toolkit: handles and operations for an
// application, its windows, their labels and the main menu, plus what a
// desktop program needs that the toolkit does not do by itself.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QLabel;
class QWidget;

namespace toolkit {

struct ApplicationState;

// Owns the GUI application and, in the order of their creation, its windows.
class Application {
public:
    explicit Application(std::unique_ptr<ApplicationState> state);
    Application(const Application &) = delete;
    Application &operator=(const Application &) = delete;
    // Handed out as a prvalue only, so it never moves.
    Application(Application &&) = delete;
    Application &operator=(Application &&) = delete;
    ~Application();

    ApplicationState &state() { return *state_; }

private:
    std::unique_ptr<ApplicationState> state_;
};

struct Window {
    QWidget *widget = nullptr;
};

struct Label {
    QLabel *label = nullptr;
};

// Width first, in device-independent units.
struct Size {
    float width;
    float height;
};

// The records a main menu is made of.
struct MenuItem {
    std::string label;
    std::function<void()> action;
};

struct Menu {
    std::string label;
    std::vector<MenuItem> items;
};

struct MainMenu {
    std::vector<Menu> menus;
};

// Opens the display; ends the process with a message on standard error when
// there is none to open.
Application createApplication();

// The window belongs to the application; nothing is on screen before the loop runs.
Window createWindow(Application &application, const std::string &title);

MenuItem makeMenuItem(const std::string &label, std::function<void()> action);
Menu makeMenu(const std::string &label, std::vector<MenuItem> items);
MainMenu makeMainMenu(std::vector<Menu> menus);

// Shows the menus as a menu bar at the top of the window. The first menu is
// completed with a separator and a quit item that closes every window.
// Actions run on the window's own event task, away from the toolkit's thread,
// so they must not touch the toolkit; the window's input waits until they
// return, while every window goes on being drawn. Actions share the process's
// descriptors: what they open shows in /proc/PID/fd like any other file.
void setMainMenu(Window window, const MainMenu &mainMenu);

Label makeLabel(const std::string &text);
void setContent(Window window, Label label);
void requestSize(Window window, Size size);
void show(Window window);

// Runs until the last window has closed or SIGINT or SIGTERM arrives.
void runEventLoop(Application &application);

} // namespace toolkit
