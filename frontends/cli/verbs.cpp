/*
 * Builds the list of verbs from one factory function per verb, each defined in its own file.
 */
#include "verb.h"

namespace mosset::cli {

std::unique_ptr<Verb> MakeAboutVerb();
std::unique_ptr<Verb> MakeParamsVerb();
std::unique_ptr<Verb> MakeUiVerb();
std::unique_ptr<Verb> MakeRenderVerb();
std::unique_ptr<Verb> MakeCommandVerb();
std::unique_ptr<Verb> MakeGalleryVerb();
std::unique_ptr<Verb> MakeFarmVerb();
std::unique_ptr<Verb> MakePresetsVerb();
#ifdef MOSSET_HAVE_PREVIEW
std::unique_ptr<Verb> MakePreviewVerb();  // preview_verb.cpp
#endif

std::vector<std::unique_ptr<Verb>> MakeVerbs() {
  std::vector<std::unique_ptr<Verb>> verbs;
  // The order here is the order of the help. The factories share one signature, which lets the
  // braces form a list of function pointers.
  for (auto make : {MakeAboutVerb, MakeParamsVerb, MakeUiVerb, MakeRenderVerb, MakeCommandVerb,
                    MakeGalleryVerb, MakeFarmVerb, MakePresetsVerb}) {
    verbs.push_back(make());
  }
#ifdef MOSSET_HAVE_PREVIEW
  verbs.push_back(MakePreviewVerb());
#endif
  return verbs;
}

}  // namespace mosset::cli
