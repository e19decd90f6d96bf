#include "ui/app.h"

#include <QApplication>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    entry::prepare_application(app);
    return entry::run();
}
