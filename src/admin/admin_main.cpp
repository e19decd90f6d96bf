#include "database/database.h"

#include <QCoreApplication>
#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    std::fprintf(stderr, "usage: apothix-admin init|set-admin-password|check\n");
    return 2;
}
