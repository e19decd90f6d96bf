#include "ui/page.h"

// Gives the build a translation unit for Page, so its meta-object is generated once.
