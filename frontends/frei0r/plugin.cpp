// The frei0r entry points of one plugin; built twice, as the source
// (mosset.so) and as the filter (mosset_fx.so). Nothing throws across them.
extern "C" {
#include <frei0r.h>
}

#include "bridge.h"

namespace {

using mosset::frei0r::GetCatalog;
using mosset::frei0r::Instance;
using mosset::frei0r::PluginKind;

#ifdef MOSSET_FREI0R_FILTER
constexpr PluginKind kKind = PluginKind::kFilter;
constexpr const char* kName = "Mosset FX";
constexpr const char* kExplanation =
    "Cellular patterns over the incoming frame: Crystallize makes a mosaic of it, the grey "
    "kinds follow its alpha";
#else
constexpr PluginKind kKind = PluginKind::kSource;
constexpr const char* kName = "Mosset";
constexpr const char* kExplanation = "Cellular patterns on an opaque layer";
#endif

}  // namespace

extern "C" {

int f0r_init() {
  // The module is loaded when it is first needed, not here: hosts load
  // every plugin they find when they start. The catalog lives until the
  // process ends, so a host that calls deinit before destroying its
  // instances (MLT) is safe.
  return 1;
}

void f0r_deinit() {}

void f0r_get_plugin_info(f0r_plugin_info_t* info) {
  if (info == nullptr) return;
  info->name = kName;
  info->author = "Mosset";
  info->plugin_type =
      kKind == PluginKind::kFilter ? F0R_PLUGIN_TYPE_FILTER : F0R_PLUGIN_TYPE_SOURCE;
  info->color_model = F0R_COLOR_MODEL_RGBA8888;
  info->frei0r_version = FREI0R_MAJOR_VERSION;
  info->major_version = 1;
  info->minor_version = 1;
  // The frozen list, which needs no module.
  info->num_params = static_cast<int>(std::size(mosset::frei0r::kBoundary));
  info->explanation = kExplanation;
}

void f0r_get_param_info(f0r_param_info_t* info, int index) {
  const auto& params = GetCatalog().params;
  if (info == nullptr || index < 0 || static_cast<std::size_t>(index) >= params.size()) return;
  const auto& param = params[static_cast<std::size_t>(index)];
  info->name = param.name.c_str();
  info->type = param.type;
  info->explanation = param.explanation.c_str();
}

f0r_instance_t f0r_construct(unsigned int width, unsigned int height) {
  try {
    return new Instance(GetCatalog(), kKind, width, height);
  } catch (...) {
    return nullptr;
  }
}

void f0r_destruct(f0r_instance_t instance) {
  delete static_cast<Instance*>(instance);
}

void f0r_set_param_value(f0r_instance_t instance, f0r_param_t param, int index) {
  if (instance == nullptr) return;
  try {
    static_cast<Instance*>(instance)->set(index, param);
  } catch (...) {
  }
}

void f0r_get_param_value(f0r_instance_t instance, f0r_param_t param, int index) {
  if (instance == nullptr) return;
  try {
    static_cast<Instance*>(instance)->get(index, param);
  } catch (...) {
  }
}

void f0r_update(f0r_instance_t instance, double time, const uint32_t* inframe, uint32_t* outframe) {
  if (instance == nullptr) return;
  try {
    static_cast<Instance*>(instance)->update(time, inframe, outframe);
  } catch (...) {
  }
}

}  // extern "C"
