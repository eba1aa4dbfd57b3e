/*
 * Removes from a list store, in one pass, the rows whose value an earlier row already holds.
 */
#include "enum_rows.h"

#include <gegl.h>
#include <libgimpwidgets/gimpwidgets.h>

#include <set>

namespace mosset::gimp {

void DropRepeatedValues(GtkListStore* store) {
  GtkTreeModel* model = GTK_TREE_MODEL(store);
  // Rows valued 3, 5, 3 become 3, 5: the second insert of 3 fails.
  std::set<gint> seen;
  GtkTreeIter iter;
  gboolean more = gtk_tree_model_get_iter_first(model, &iter);
  while (more) {
    gint value = 0;
    gtk_tree_model_get(model, &iter, GIMP_INT_STORE_VALUE, &value, -1);
    // gtk_list_store_remove moves iter on to the next row.
    more = seen.insert(value).second ? gtk_tree_model_iter_next(model, &iter)
                                     : gtk_list_store_remove(store, &iter);
  }
}

}  // namespace mosset::gimp
