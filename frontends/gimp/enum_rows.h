// Menu rows of an enum property without repeats.
#pragma once

#include <gtk/gtk.h>

namespace mosset::gimp {

// Keeps the first row of each value in a GimpEnumStore (or any list store
// whose first column holds the value). The operations' enums carry every
// kind twice, by name and by menu number, so that gegl's chains take
// either; a menu should list each kind once, under its name.
void DropRepeatedValues(GtkListStore* store);

}  // namespace mosset::gimp
