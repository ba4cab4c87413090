#pragma once

#include "toolkit.h"

#include <QApplication>
#include <QPointer>
#include <QWidget>

#include <vector>

namespace toolkit {

struct ApplicationState {
    ApplicationState(int &argc, char **argv) : application(argc, argv) {}
    Q_DISABLE_COPY_MOVE(ApplicationState)
    ~ApplicationState();

    QApplication application;
    // Closed windows delete themselves; their entries here then read null.
    std::vector<QPointer<QWidget>> windows;
};

} // namespace toolkit
