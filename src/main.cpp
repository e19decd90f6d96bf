#include "database/database.h"

#include <QApplication>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    Database db;
    return 0;
}
