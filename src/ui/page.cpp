// Gives the page base its meta-object (signals) for the moc.
#include "ui/page.h"
