/*
 * Gathers the command's verbs: the makers are declared here and called in list order, and that
 * order is the one the usage line shows. A new verb needs both a declaration and a list entry.
 */
#include "cli/verb.h"

namespace mosset::cli {

std::unique_ptr<Verb> MakeAboutVerb();
std::unique_ptr<Verb> MakeParamsVerb();
std::unique_ptr<Verb> MakeUiVerb();
std::unique_ptr<Verb> MakeRenderVerb();
std::unique_ptr<Verb> MakeGalleryVerb();
std::unique_ptr<Verb> MakeFarmVerb();
std::unique_ptr<Verb> MakePreviewVerb();  // preview/preview_verb.cpp

std::vector<std::unique_ptr<Verb>> MakeVerbs() {
  std::vector<std::unique_ptr<Verb>> verbs;
  for (auto make : {MakeAboutVerb, MakeParamsVerb, MakeUiVerb, MakeRenderVerb, MakeGalleryVerb,
                    MakeFarmVerb, MakePreviewVerb}) {
    verbs.push_back(make());
  }
  return verbs;
}

}  // namespace mosset::cli
