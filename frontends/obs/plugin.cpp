// OBS's entry points: the module registers one video source, mosset_source.
// No exception leaves a callback; problems go to OBS's log.
#include <dlfcn.h>
#include <obs-module.h>

#include <exception>
#include <memory>
#include <new>

#include "settings.h"
#include "source.h"

OBS_DECLARE_MODULE()
OBS_MODULE_USE_DEFAULT_LOCALE("mosset-obs", "en-US")

namespace {

using mosset::obs::ModuleCatalog;
using mosset::obs::Source;

std::filesystem::path ThisLibrary() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&ThisLibrary), &info) == 0 || info.dli_fname == nullptr)
    return {};
  return info.dli_fname;
}

Source* AsSource(void* data) {
  return static_cast<Source*>(data);
}

template <typename Call>
void Guarded(const char* what, Call&& call) noexcept {
  try {
    call();
  } catch (const std::exception& error) {
    blog(LOG_ERROR, "[mosset-obs] %s: %s", what, error.what());
  } catch (...) {
    blog(LOG_ERROR, "[mosset-obs] %s failed", what);
  }
}

const char* GetName(void*) {
  return obs_module_text("MossetSource");
}

// The type's data: OBS's share of the catalog, which each source shares
// too, so that the module stays loaded until the last source is gone (OBS
// destroys released sources on a thread of its own, and may free the type's
// data first).
using CatalogShare = std::shared_ptr<ModuleCatalog>;
ModuleCatalog& CatalogOf(void* typeData) {
  return **static_cast<CatalogShare*>(typeData);
}

void* Create(obs_data_t* settings, obs_source_t* source) {
  Source* made = nullptr;
  Guarded("create", [&] {
    made =
        new Source(source, *static_cast<CatalogShare*>(obs_source_get_type_data(source)), settings);
  });
  return made;
}

void Destroy(void* data) {
  Guarded("destroy", [&] { delete AsSource(data); });
}

void Update(void* data, obs_data_t* settings) {
  Guarded("update", [&] { AsSource(data)->update(settings); });
}

void GetDefaults(void* typeData, obs_data_t* settings) {
  Guarded("defaults", [&] {
    auto& catalog = CatalogOf(typeData);
    obs_video_info video{};
    if (!obs_get_video_info(&video)) video.base_width = 1920, video.base_height = 1080;
    if (const auto* runtime = catalog.runtime()) {
      mosset::obs::SetDefaults(*runtime, settings, video.base_width, video.base_height);
    }
  });
}

obs_properties_t* GetProperties(void*, void* typeData) {
  obs_properties_t* props = nullptr;
  Guarded("properties", [&] {
    auto& catalog = CatalogOf(typeData);
    props = mosset::obs::MakeProperties(catalog.runtime(), catalog.error());
  });
  return props != nullptr ? props : obs_properties_create();
}

uint32_t Width(void* data) {
  return AsSource(data)->width();
}
uint32_t Height(void* data) {
  return AsSource(data)->height();
}
void Show(void* data) {
  Guarded("show", [&] { AsSource(data)->show(); });
}
void Hide(void* data) {
  Guarded("hide", [&] { AsSource(data)->hide(); });
}
void Tick(void* data, float) {
  Guarded("tick", [&] { AsSource(data)->tick(); });
}
void Render(void* data, gs_effect_t*) {
  Guarded("render", [&] { AsSource(data)->render(); });
}
void FreeTypeData(void* typeData) {
  delete static_cast<CatalogShare*>(typeData);
}

}  // namespace

bool obs_module_load(void) {
  obs_source_info info{};
  info.id = "mosset_source";
  info.type = OBS_SOURCE_TYPE_INPUT;
  info.output_flags = OBS_SOURCE_VIDEO | OBS_SOURCE_CUSTOM_DRAW;
  info.get_name = GetName;
  info.create = Create;
  info.destroy = Destroy;
  info.update = Update;
  info.get_defaults2 = GetDefaults;
  info.get_properties2 = GetProperties;
  info.get_width = Width;
  info.get_height = Height;
  info.show = Show;
  info.hide = Hide;
  info.video_tick = Tick;
  info.video_render = Render;
  info.icon_type = OBS_ICON_TYPE_COLOR;
  // The module itself is loaded when the first source needs it, not when
  // OBS starts.
  try {
    info.type_data = new CatalogShare(std::make_shared<ModuleCatalog>(ThisLibrary()));
  } catch (...) {
    return false;
  }
  info.free_type_data = FreeTypeData;
  obs_register_source(&info);
  return true;
}

const char* obs_module_name(void) {
  return "Mosset";
}

const char* obs_module_description(void) {
  return obs_module_text("Description");
}
