/*
 * The contract between the Korvel host and an effect module.
 *
 * One header, plain C-compatible records, callback tables in slot order and
 * command codes as named constants. The effect module and the stand-in host
 * runtime both include it; nobody redeclares a record. Every layout below is
 * part of the binary interface: fields are only ever appended, never moved.
 *
 * Text that a callback writes always goes into a fixed-size field, and every
 * callback that writes text takes the capacity of its target, so no host
 * service can write past a field.
 */
#ifndef MOSSET_HOST_CONTRACT_H
#define MOSSET_HOST_CONTRACT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Commands of FilterMain ------------------------------------------- */

enum HostCommand {
  kCmdAbout = 0,
  kCmdGlobalSetup = 1,
  kCmdGlobalSetdown = 3,
  kCmdParamsSetup = 4,
  kCmdRender = 11,
  kCmdUserChangedParam = 13,
  kCmdUpdateParamsUi = 14
};

/* ---- Error codes, out flags and other constants ------------------------ */

enum {
  kErrNone = 0,
  kErrOutOfMemory = 4,    /* no memory for the global data or a render context */
  kErrSuiteFailure = 516, /* a host suite was not acquired or released */
  /* Codes the stand-in host returns from its own services. */
  kErrHostBadParameter = 512,
  kErrHostInternal = 513,
  kErrHostInterrupted = 514
};

enum {
  kOutFlagDisplayErrorMessage = 0x100,
  kOutFlagDeepColorAware = 0x400,
  kOutFlagRefreshUi = 0x20000,
  kOutFlags2ThreadedRendering = 0x8000000
};

enum { kStringTableLoadCode = 0x1042 };
enum { kParamUiDisabled = 0x20 };
enum { kMessageCapacity = 256, kParamNameCapacity = 32, kSliderTextCapacity = 32 };
enum { kRegistrationKindEffect = 0x65464B54 /* 'eFKT' */ };

/* ---- Pixels and worlds ------------------------------------------------- */

typedef struct Pixel8 {
  uint8_t alpha;
  uint8_t red;
  uint8_t green;
  uint8_t blue;
} Pixel8;

/* A block of pixels owned by the host. width and height come first; the rest
 * is the host's: rows of rowPixels Pixel8 each, starting at data. */
typedef struct LayerWorld {
  int32_t width;
  int32_t height;
  int32_t rowPixels;
  int32_t hostFlags;
  Pixel8* data;
  void* hostReserved;
} LayerWorld;

typedef struct HostRect {
  int32_t left, top, right, bottom;
} HostRect;

/* The record handed to the sub-pixel sampling service. Only sourceWorld is
 * the effect's to set; the other members are the host's, and must be zero
 * unless a host documents otherwise. */
typedef struct SampleRecord {
  LayerWorld* sourceWorld;
  int32_t edgeMode;   /* 0: clamp positions to the world */
  int32_t filterMode; /* 0: bilinear */
  uint64_t reserved[2];
} SampleRecord;

/* ---- Parameters -------------------------------------------------------- */

enum ParamKind {
  kParamLayer = 0,
  kParamIntSlider = 1,
  kParamFixedSlider = 2,
  kParamAngle = 3,
  kParamCheckbox = 4,
  kParamPoint = 6,
  kParamPopup = 7,
  kParamGroupStart = 13,
  kParamGroupEnd = 14
};

typedef struct PopupValue {
  int32_t value; /* 1-based choice */
  int16_t numChoices;
  int16_t defaultChoice;
  const char* choices; /* "A|B|C", owned by the effect's string table */
} PopupValue;

typedef struct CheckboxValue {
  int32_t value; /* a non-zero low byte means on */
  uint8_t defaultValue;
  uint8_t reserved[3];
  const char* label;
} CheckboxValue;

/* Shared by the integer slider and the 16.16 fixed-point slider; the
 * precision word belongs to the fixed-point slider only. */
typedef struct SliderValue {
  int32_t value;
  char valueText[kSliderTextCapacity];
  char valueDescription[kSliderTextCapacity];
  int32_t validMin;
  int32_t validMax;
  int32_t sliderMin;
  int32_t sliderMax;
  int32_t defaultValue;
  uint32_t precision;
} SliderValue;

typedef struct PointValue {
  int32_t x; /* 16.16 layer pixels */
  int32_t y;
  uint8_t reserved[3];
  uint8_t restrictBounds;
  int32_t xDefault;
  int32_t yDefault;
} PointValue;

typedef struct AngleValue {
  int32_t value; /* 16.16 degrees */
  int32_t defaultValue;
} AngleValue;

typedef union ParamValue {
  LayerWorld layer; /* parameter 0, the input layer */
  PopupValue popup;
  CheckboxValue checkbox;
  SliderValue slider;
  PointValue point;
  AngleValue angle;
} ParamValue;

typedef struct ParamDef {
  int32_t id;
  int32_t uiFlags; /* kParamUiDisabled */
  int32_t kind;    /* ParamKind */
  char name[kParamNameCapacity];
  int32_t flags;
  ParamValue u;
} ParamDef;

/* ---- Host services ----------------------------------------------------- */

typedef void* EffectRef;
/* A movable block: the handle points at the host's pointer to the block. */
typedef void** MemHandle;

typedef int32_t (*PixelFunction8)(void* refcon, int32_t x, int32_t y, Pixel8* in, Pixel8* out);

struct HostInData;

/* Utility callbacks, in slot order. */
typedef struct UtilityCallbacks {
  int32_t (*subpixelSample)(EffectRef ref, int32_t x, int32_t y, const SampleRecord* params,
                            Pixel8* out);
  int32_t (*copyWorld)(EffectRef ref, LayerWorld* source, LayerWorld* target,
                       const HostRect* sourceRect, const HostRect* targetRect);
  int32_t (*iterate8)(struct HostInData* inData, int32_t progressBase, int32_t progressFinal,
                      LayerWorld* source, const HostRect* area, void* refcon,
                      PixelFunction8 function, LayerWorld* target);
  int32_t (*newWorld)(EffectRef ref, int32_t width, int32_t height, int32_t flags,
                      LayerWorld* world);
  int32_t (*disposeWorld)(EffectRef ref, LayerWorld* world);
  MemHandle (*newHandle)(uint64_t size);
  void (*disposeHandle)(MemHandle handle);
  double (*squareRoot)(double value);
  /* Writes format into target with each %d, %i, %u, %ld, %lu or %x replaced
   * by the next of valueCount values and %% by %, never more than
   * targetCapacity bytes including the NUL. */
  int32_t (*format)(char* target, size_t targetCapacity, const char* format, const int32_t* values,
                    int32_t valueCount);
  /* Copies source into target, truncated to targetCapacity - 1 bytes. */
  int32_t (*copyText)(char* target, size_t targetCapacity, const char* source);
} UtilityCallbacks;

/* The basic suite, in slot order. */
typedef struct BasicSuite {
  int32_t (*acquireSuite)(const char* name, int32_t version, const void** suite);
  int32_t (*releaseSuite)(const char* name, int32_t version);
} BasicSuite;

#define kParamUtilsSuiteName "PF Param Utils Suite"
enum { kParamUtilsSuiteVersion = 3 };

/* "PF Param Utils Suite" version 3; only its first slot is used. */
typedef struct ParamUtilsSuite3 {
  int32_t (*updateParamUi)(EffectRef ref, int32_t index, const ParamDef* def);
} ParamUtilsSuite3;

#define kRowIterationSuiteName "Mosset Row Iteration Suite"
enum { kRowIterationSuiteVersion = 1 };

/* Fills count pixels of row y from column x: in[i] and out[i] are the pixels
 * at (x + i, y). Returns 0, or the status that ends the iteration. */
typedef int32_t (*RowFunction8)(void* refcon, int32_t x, int32_t y, int32_t count, const Pixel8* in,
                                Pixel8* out);

/* "Mosset Row Iteration Suite" version 1: an optional suite of the stand-in
 * host, which other hosts do not have. Like iterate8, but hands the function
 * whole rows of the area (or of their parts), on any number of threads. */
typedef struct RowIterationSuite1 {
  int32_t (*iterateRows8)(struct HostInData* inData, int32_t progressBase, int32_t progressFinal,
                          LayerWorld* source, const HostRect* area, void* refcon,
                          RowFunction8 function, LayerWorld* target);
} RowIterationSuite1;

/* ---- String tables ----------------------------------------------------- */

/* One 32-byte entry: a "key=default" text, then 24 bytes that are zero, or
 * 0xFF in the first 16 of them for the entry that ends the table. */
typedef struct StringTableEntry {
  const char* text;
  uint8_t fill[24];
} StringTableEntry;

typedef struct StringTableDescriptor {
  const char* name;
  uint64_t entryCount; /* the terminator included */
  const StringTableEntry* entries;
  uint64_t reserved;
} StringTableDescriptor;

typedef int32_t (*StringLoadCallback)(void* slot, int32_t code);
typedef const char* (*StringFetchCallback)(void* table, int32_t index, int32_t unused1,
                                           int32_t unused2);
typedef void (*StringReleaseCallback)(void* slot);

/* ---- Request records --------------------------------------------------- */

typedef struct HostInData {
  int32_t (*addParam)(EffectRef ref, int32_t index, const ParamDef* def);
  StringLoadCallback loadStrings;
  StringFetchCallback fetchString;
  StringReleaseCallback releaseStrings;
  const UtilityCallbacks* utils;
  EffectRef effectRef;
  int32_t quality; /* 1: high */
  int32_t downsampleXNum;
  uint32_t downsampleXDen;
  MemHandle globalData;
  const BasicSuite* basicSuite;
} HostInData;

typedef struct HostOutData {
  int32_t version;
  MemHandle globalData;
  int32_t numParams;
  int32_t outFlags;
  char message[kMessageCapacity];
  int32_t outFlags2;
} HostOutData;

/* ---- Entry points ------------------------------------------------------ */

typedef int32_t (*FilterMainFunction)(int32_t command, HostInData* inData, HostOutData* outData,
                                      ParamDef* params[], LayerWorld* output);

typedef int32_t (*RegistrationCallback)(void* hostContext, const char* nameKey,
                                        const char* matchName, const char* categoryKey,
                                        const char* entryPoint, int32_t kind, int32_t value13,
                                        int32_t value27, int32_t reserved);

typedef int32_t (*PluginDataEntryFunctionType)(void* hostContext, RegistrationCallback callback);

#define kFilterMainSymbol "FilterMain"
#define kPluginDataEntrySymbol "PluginDataEntryFunction"

#ifdef __cplusplus
}
#endif

#endif /* MOSSET_HOST_CONTRACT_H */
