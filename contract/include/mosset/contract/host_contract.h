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

/* Every record's size and every field's offset are checked where the record
 * is declared, for the LP64 data model the contract is defined in (64-bit
 * pointers), so a layout change cannot go unnoticed. */
#ifdef __cplusplus
#define MOSSET_LAYOUT_CHECK(condition, what) static_assert(condition, what)
#else
#define MOSSET_LAYOUT_CHECK(condition, what) _Static_assert(condition, what)
#endif
#define MOSSET_CHECK_SIZE(type, size) MOSSET_LAYOUT_CHECK(sizeof(type) == (size), "size of " #type)
#define MOSSET_CHECK_OFFSET(type, field, offset) \
  MOSSET_LAYOUT_CHECK(offsetof(type, field) == (offset), "offset of " #type "." #field)

/* ---- Commands of FilterMain ------------------------------------------- */

/* FilterMain(command, inData, outData, params, output) returns kErrNone or an
 * error code. Any other command number (negative ones included) does nothing
 * and returns kErrNone. For each command: what must have happened before it
 * (pre), and what the caller may rely on after it (post). */
enum HostCommand {
  /* pre: a successful kCmdGlobalSetup. post: outData->message holds the
   * about text, formatted through utils->format; returns kErrNone. */
  kCmdAbout = 0,
  /* pre: inData's string and utility callbacks are set; nothing else.
   * post, kErrNone: the global data (a block from utils->newHandle that holds
   * the string table's handle) is in outData->globalData and inData->globalData,
   * kOutFlagDeepColorAware is ORed into outFlags, kOutFlags2ThreadedRendering
   * into outFlags2, and version is written. post, failure: no global data
   * and nothing declared; kOutFlagDisplayErrorMessage is set, the message
   * written, the string table released; returns the load error or
   * kErrOutOfMemory. */
  kCmdGlobalSetup = 1,
  /* pre: kCmdGlobalSetup (a host that skipped it hands no global data).
   * post: the string table released, the global data disposed of, both
   * globalData fields null; returns kErrNone. */
  kCmdGlobalSetdown = 3,
  /* pre: a successful kCmdGlobalSetup; params and output are not read.
   * post, kErrNone: parameters 1 to numParams - 1 added in id order through
   * addParam, outData->numParams written. post, failure: addParam's error,
   * at once; the later parameters are not added, numParams untouched. */
  kCmdParamsSetup = 4,
  /* pre: kCmdParamsSetup; params[i] is parameter i with the values of this
   * frame (params[0] the input layer), output the host's world to fill.
   * post: output filled (untouched by kinds that draw nothing); every world
   * the module made is disposed of and outData untouched on every path;
   * returns kErrNone or the host's status. */
  kCmdRender = 11,
  /* pre: a successful kCmdGlobalSetup; params as for kCmdRender. Both
   * commands do the same. post: the parameter UI updates sent through
   * "PF Param Utils Suite" and kOutFlagRefreshUi set; when the suite cannot
   * be had, kOutFlagDisplayErrorMessage and the message instead. The suite is
   * released again; returns kErrNone either way. */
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
/* The registration callback's kind code and the two values that follow it.
 * The host keeps those two and hands them back unchanged; the effect gives
 * them no meaning of its own. */
enum {
  kRegistrationKindEffect = 0x65464B54, /* 'eFKT' */
  kRegistrationOpaque1 = 13,
  kRegistrationOpaque2 = 27
};

/* ---- Pixels and worlds ------------------------------------------------- */

typedef struct Pixel8 {
  uint8_t alpha;
  uint8_t red;
  uint8_t green;
  uint8_t blue;
} Pixel8;
MOSSET_CHECK_SIZE(Pixel8, 4);
MOSSET_CHECK_OFFSET(Pixel8, alpha, 0);
MOSSET_CHECK_OFFSET(Pixel8, red, 1);
MOSSET_CHECK_OFFSET(Pixel8, green, 2);
MOSSET_CHECK_OFFSET(Pixel8, blue, 3);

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
MOSSET_CHECK_SIZE(LayerWorld, 32);
MOSSET_CHECK_OFFSET(LayerWorld, width, 0);
MOSSET_CHECK_OFFSET(LayerWorld, height, 4);
MOSSET_CHECK_OFFSET(LayerWorld, rowPixels, 8);
MOSSET_CHECK_OFFSET(LayerWorld, hostFlags, 12);
MOSSET_CHECK_OFFSET(LayerWorld, data, 16);
MOSSET_CHECK_OFFSET(LayerWorld, hostReserved, 24);

typedef struct HostRect {
  int32_t left, top, right, bottom;
} HostRect;
MOSSET_CHECK_SIZE(HostRect, 16);
MOSSET_CHECK_OFFSET(HostRect, left, 0);
MOSSET_CHECK_OFFSET(HostRect, top, 4);
MOSSET_CHECK_OFFSET(HostRect, right, 8);
MOSSET_CHECK_OFFSET(HostRect, bottom, 12);

/* The record handed to the sub-pixel sampling service. Only sourceWorld is
 * the effect's to set; the other members are the host's, and must be zero
 * unless a host documents otherwise. */
typedef struct SampleRecord {
  LayerWorld* sourceWorld;
  int32_t edgeMode;   /* 0: clamp positions to the world */
  int32_t filterMode; /* 0: bilinear */
  uint64_t reserved[2];
} SampleRecord;
MOSSET_CHECK_SIZE(SampleRecord, 32);
MOSSET_CHECK_OFFSET(SampleRecord, sourceWorld, 0);
MOSSET_CHECK_OFFSET(SampleRecord, edgeMode, 8);
MOSSET_CHECK_OFFSET(SampleRecord, filterMode, 12);
MOSSET_CHECK_OFFSET(SampleRecord, reserved, 16);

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
MOSSET_CHECK_SIZE(PopupValue, 16);
MOSSET_CHECK_OFFSET(PopupValue, value, 0);
MOSSET_CHECK_OFFSET(PopupValue, numChoices, 4);
MOSSET_CHECK_OFFSET(PopupValue, defaultChoice, 6);
MOSSET_CHECK_OFFSET(PopupValue, choices, 8);

typedef struct CheckboxValue {
  int32_t value; /* a non-zero low byte means on */
  uint8_t defaultValue;
  uint8_t reserved[3];
  const char* label;
} CheckboxValue;
MOSSET_CHECK_SIZE(CheckboxValue, 16);
MOSSET_CHECK_OFFSET(CheckboxValue, value, 0);
MOSSET_CHECK_OFFSET(CheckboxValue, defaultValue, 4);
MOSSET_CHECK_OFFSET(CheckboxValue, reserved, 5);
MOSSET_CHECK_OFFSET(CheckboxValue, label, 8);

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
MOSSET_CHECK_SIZE(SliderValue, 92);
MOSSET_CHECK_OFFSET(SliderValue, value, 0);
MOSSET_CHECK_OFFSET(SliderValue, valueText, 4);
MOSSET_CHECK_OFFSET(SliderValue, valueDescription, 36);
MOSSET_CHECK_OFFSET(SliderValue, validMin, 68);
MOSSET_CHECK_OFFSET(SliderValue, validMax, 72);
MOSSET_CHECK_OFFSET(SliderValue, sliderMin, 76);
MOSSET_CHECK_OFFSET(SliderValue, sliderMax, 80);
MOSSET_CHECK_OFFSET(SliderValue, defaultValue, 84);
MOSSET_CHECK_OFFSET(SliderValue, precision, 88);

typedef struct PointValue {
  int32_t x; /* 16.16 layer pixels */
  int32_t y;
  uint8_t reserved[3];
  uint8_t restrictBounds;
  int32_t xDefault;
  int32_t yDefault;
} PointValue;
MOSSET_CHECK_SIZE(PointValue, 20);
MOSSET_CHECK_OFFSET(PointValue, x, 0);
MOSSET_CHECK_OFFSET(PointValue, y, 4);
MOSSET_CHECK_OFFSET(PointValue, reserved, 8);
MOSSET_CHECK_OFFSET(PointValue, restrictBounds, 11);
MOSSET_CHECK_OFFSET(PointValue, xDefault, 12);
MOSSET_CHECK_OFFSET(PointValue, yDefault, 16);

typedef struct AngleValue {
  int32_t value; /* 16.16 degrees */
  int32_t defaultValue;
} AngleValue;
MOSSET_CHECK_SIZE(AngleValue, 8);
MOSSET_CHECK_OFFSET(AngleValue, value, 0);
MOSSET_CHECK_OFFSET(AngleValue, defaultValue, 4);

typedef union ParamValue {
  LayerWorld layer; /* parameter 0, the input layer */
  PopupValue popup;
  CheckboxValue checkbox;
  SliderValue slider;
  PointValue point;
  AngleValue angle;
} ParamValue;
MOSSET_CHECK_SIZE(ParamValue, 96);

typedef struct ParamDef {
  int32_t id;
  int32_t uiFlags; /* kParamUiDisabled */
  int32_t kind;    /* ParamKind */
  char name[kParamNameCapacity];
  int32_t flags;
  ParamValue u;
} ParamDef;
MOSSET_CHECK_SIZE(ParamDef, 144);
MOSSET_CHECK_OFFSET(ParamDef, id, 0);
MOSSET_CHECK_OFFSET(ParamDef, uiFlags, 4);
MOSSET_CHECK_OFFSET(ParamDef, kind, 8);
MOSSET_CHECK_OFFSET(ParamDef, name, 12);
MOSSET_CHECK_OFFSET(ParamDef, flags, 44);
MOSSET_CHECK_OFFSET(ParamDef, u, 48);

/* ---- Host services ----------------------------------------------------- */

typedef void* EffectRef;
/* A movable block: the handle points at the host's pointer to the block. */
typedef void** MemHandle;

/* Called by iterate8 once per output pixel, possibly on several threads at
 * once: in is the source pixel at (x, y), out the target pixel to write.
 * Returns kErrNone, or the status that ends the iteration. */
typedef int32_t (*PixelFunction8)(void* refcon, int32_t x, int32_t y, Pixel8* in, Pixel8* out);

struct HostInData;

/* Utility callbacks, in slot order. Those that return int32_t return
 * kErrNone or a host error code. */
typedef struct UtilityCallbacks {
  /* pre: params->sourceWorld is a live world, its other members zero; x and
   * y are 16.16 positions in it. post, kErrNone: *out is the filtered pixel
   * there (positions outside are clamped to the world). May be called from
   * any pixel function on any thread. */
  int32_t (*subpixelSample)(EffectRef ref, int32_t x, int32_t y, const SampleRecord* params,
                            Pixel8* out);
  /* pre: source and target are live worlds; null rectangles mean whole
   * worlds. post, kErrNone: all of source scaled into all of target. */
  int32_t (*copyWorld)(EffectRef ref, LayerWorld* source, LayerWorld* target,
                       const HostRect* sourceRect, const HostRect* targetRect);
  /* pre: refcon and everything it reaches are complete and are not written
   * until the call returns. post: function was called once for every pixel
   * of area (null: the whole target), on any threads, in any order; returns
   * kErrNone, or the first non-zero status of function or the host. */
  int32_t (*iterate8)(struct HostInData* inData, int32_t progressBase, int32_t progressFinal,
                      LayerWorld* source, const HostRect* area, void* refcon,
                      PixelFunction8 function, LayerWorld* target);
  /* pre: width, height >= 1; flags 0. post, kErrNone: *world describes new
   * pixels of that size, which the caller gives back with disposeWorld.
   * post, failure: nothing to give back. */
  int32_t (*newWorld)(EffectRef ref, int32_t width, int32_t height, int32_t flags,
                      LayerWorld* world);
  /* pre: world came from newWorld and is not used afterwards. post: its
   * pixels are released, whatever the result. */
  int32_t (*disposeWorld)(EffectRef ref, LayerWorld* world);
  /* post: a handle to a block of size bytes, or null when the host has no
   * memory. The caller gives it back with disposeHandle. */
  MemHandle (*newHandle)(uint64_t size);
  /* pre: handle came from newHandle. post: the handle and its block are gone. */
  void (*disposeHandle)(MemHandle handle);
  /* Any thread. post: the square root of value, within 1e-12 relative (a
   * correctly rounded root is within 2^-53): the module's border filter
   * skips roots whose quotients it can order without them, by a margin of
   * 1e-9 that holds for roots at least that accurate. A failing host may
   * hand back NaN, which every caller must survive (a NaN measure decides
   * nothing, asked for or skipped). */
  double (*squareRoot)(double value);
  /* Writes format into target with each %d, %i, %u, %ld, %lu or %x replaced
   * by the next of valueCount values and %% by %, never more than
   * targetCapacity bytes including the NUL. pre: format is a text, values
   * holds valueCount values. */
  int32_t (*format)(char* target, size_t targetCapacity, const char* format, const int32_t* values,
                    int32_t valueCount);
  /* pre: source is a text. post: target holds it, truncated to
   * targetCapacity - 1 bytes, and is NUL-terminated. */
  int32_t (*copyText)(char* target, size_t targetCapacity, const char* source);
} UtilityCallbacks;
MOSSET_CHECK_SIZE(UtilityCallbacks, 80);
MOSSET_CHECK_OFFSET(UtilityCallbacks, subpixelSample, 0);
MOSSET_CHECK_OFFSET(UtilityCallbacks, copyWorld, 8);
MOSSET_CHECK_OFFSET(UtilityCallbacks, iterate8, 16);
MOSSET_CHECK_OFFSET(UtilityCallbacks, newWorld, 24);
MOSSET_CHECK_OFFSET(UtilityCallbacks, disposeWorld, 32);
MOSSET_CHECK_OFFSET(UtilityCallbacks, newHandle, 40);
MOSSET_CHECK_OFFSET(UtilityCallbacks, disposeHandle, 48);
MOSSET_CHECK_OFFSET(UtilityCallbacks, squareRoot, 56);
MOSSET_CHECK_OFFSET(UtilityCallbacks, format, 64);
MOSSET_CHECK_OFFSET(UtilityCallbacks, copyText, 72);

/* The basic suite, in slot order. */
typedef struct BasicSuite {
  /* pre: *suite is null. post: *suite is the suite's table, or still null
   * when the host has no such suite (its result may say kErrNone even
   * then). A granted suite is held until releaseSuite. */
  int32_t (*acquireSuite)(const char* name, int32_t version, const void** suite);
  /* pre: the same name and version were acquired. post: the suite's table
   * may no longer be used. */
  int32_t (*releaseSuite)(const char* name, int32_t version);
} BasicSuite;
MOSSET_CHECK_SIZE(BasicSuite, 16);
MOSSET_CHECK_OFFSET(BasicSuite, acquireSuite, 0);
MOSSET_CHECK_OFFSET(BasicSuite, releaseSuite, 8);

#define kParamUtilsSuiteName "PF Param Utils Suite"
enum { kParamUtilsSuiteVersion = 3 };

/* "PF Param Utils Suite" version 3; only its first slot is used. */
typedef struct ParamUtilsSuite3 {
  /* pre: def is the whole current record of parameter index. post: the
   * host shows its uiFlags and name; the result is not read. */
  int32_t (*updateParamUi)(EffectRef ref, int32_t index, const ParamDef* def);
} ParamUtilsSuite3;
MOSSET_CHECK_SIZE(ParamUtilsSuite3, 8);
MOSSET_CHECK_OFFSET(ParamUtilsSuite3, updateParamUi, 0);

#define kRowIterationSuiteName "Mosset Row Iteration Suite"
enum { kRowIterationSuiteVersion = 1 };

/* Fills count pixels of row y from column x: in[i] and out[i] are the pixels
 * at (x + i, y). Returns kErrNone, or the status that ends the iteration. */
typedef int32_t (*RowFunction8)(void* refcon, int32_t x, int32_t y, int32_t count, const Pixel8* in,
                                Pixel8* out);

/* "Mosset Row Iteration Suite" version 1: an optional suite of the stand-in
 * host, which other hosts do not have. Like iterate8, but hands the function
 * whole rows of the area (or of their parts), on any number of threads; the
 * pre- and postconditions are iterate8's, per row part. */
typedef struct RowIterationSuite1 {
  int32_t (*iterateRows8)(struct HostInData* inData, int32_t progressBase, int32_t progressFinal,
                          LayerWorld* source, const HostRect* area, void* refcon,
                          RowFunction8 function, LayerWorld* target);
} RowIterationSuite1;
MOSSET_CHECK_SIZE(RowIterationSuite1, 8);
MOSSET_CHECK_OFFSET(RowIterationSuite1, iterateRows8, 0);

/* ---- String tables ----------------------------------------------------- */

/* One 32-byte entry: a "key=default" text, then 24 bytes that are zero, or
 * 0xFF in the first 16 of them for the entry that ends the table. */
typedef struct StringTableEntry {
  const char* text;
  uint8_t fill[24];
} StringTableEntry;
MOSSET_CHECK_SIZE(StringTableEntry, 32);
MOSSET_CHECK_OFFSET(StringTableEntry, text, 0);
MOSSET_CHECK_OFFSET(StringTableEntry, fill, 8);

typedef struct StringTableDescriptor {
  const char* name;
  uint64_t entryCount; /* the terminator included */
  const StringTableEntry* entries;
  uint64_t reserved;
} StringTableDescriptor;
MOSSET_CHECK_SIZE(StringTableDescriptor, 32);
MOSSET_CHECK_OFFSET(StringTableDescriptor, name, 0);
MOSSET_CHECK_OFFSET(StringTableDescriptor, entryCount, 8);
MOSSET_CHECK_OFFSET(StringTableDescriptor, entries, 16);
MOSSET_CHECK_OFFSET(StringTableDescriptor, reserved, 24);

/* pre: *slot holds a StringTableDescriptor*; code is kStringTableLoadCode.
 * post, kErrNone: *slot holds the loaded table's handle. post, failure: a
 * slot that is not null still goes to the release callback. */
typedef int32_t (*StringLoadCallback)(void* slot, int32_t code);
/* pre: table is a loaded handle; index below the entry count less the
 * terminator; unused1 and unused2 zero. post: the entry's text (localised,
 * or the default after '='), valid until the table is released; null when
 * the host cannot give one. */
typedef const char* (*StringFetchCallback)(void* table, int32_t index, int32_t unused1,
                                           int32_t unused2);
/* pre: *slot holds a handle that the load left there. post: the table and
 * every text fetched from it are gone. */
typedef void (*StringReleaseCallback)(void* slot);

/* ---- Request records --------------------------------------------------- */

typedef struct HostInData {
  /* pre: kCmdParamsSetup is running; index -1 appends. post, kErrNone: the
   * host keeps a copy of *def (the texts def points at, not copied, must
   * outlive the parameter: they are string-table texts). */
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
MOSSET_CHECK_SIZE(HostInData, 80);
MOSSET_CHECK_OFFSET(HostInData, addParam, 0);
MOSSET_CHECK_OFFSET(HostInData, loadStrings, 8);
MOSSET_CHECK_OFFSET(HostInData, fetchString, 16);
MOSSET_CHECK_OFFSET(HostInData, releaseStrings, 24);
MOSSET_CHECK_OFFSET(HostInData, utils, 32);
MOSSET_CHECK_OFFSET(HostInData, effectRef, 40);
MOSSET_CHECK_OFFSET(HostInData, quality, 48);
MOSSET_CHECK_OFFSET(HostInData, downsampleXNum, 52);
MOSSET_CHECK_OFFSET(HostInData, downsampleXDen, 56);
MOSSET_CHECK_OFFSET(HostInData, globalData, 64);
MOSSET_CHECK_OFFSET(HostInData, basicSuite, 72);

typedef struct HostOutData {
  int32_t version;
  MemHandle globalData;
  int32_t numParams;
  int32_t outFlags;
  char message[kMessageCapacity];
  int32_t outFlags2;
} HostOutData;
MOSSET_CHECK_SIZE(HostOutData, 288);
MOSSET_CHECK_OFFSET(HostOutData, version, 0);
MOSSET_CHECK_OFFSET(HostOutData, globalData, 8);
MOSSET_CHECK_OFFSET(HostOutData, numParams, 16);
MOSSET_CHECK_OFFSET(HostOutData, outFlags, 20);
MOSSET_CHECK_OFFSET(HostOutData, message, 24);
MOSSET_CHECK_OFFSET(HostOutData, outFlags2, 280);

/* ---- Entry points ------------------------------------------------------ */

typedef int32_t (*FilterMainFunction)(int32_t command, HostInData* inData, HostOutData* outData,
                                      ParamDef* params[], LayerWorld* output);

/* Called once per effect the module holds, with kind kRegistrationKindEffect,
 * opaque1 and opaque2 kRegistrationOpaque1 and kRegistrationOpaque2, and
 * reserved 0. The texts are valid only during the call: the host copies what
 * it keeps. Returns kErrNone to go on with the next effect. */
typedef int32_t (*RegistrationCallback)(void* hostContext, const char* nameKey,
                                        const char* matchName, const char* categoryKey,
                                        const char* entryPoint, int32_t kind, int32_t opaque1,
                                        int32_t opaque2, int32_t reserved);

/* pre: none; it may come before kCmdGlobalSetup and touches no global data.
 * post: callback called for each effect until one returns non-zero; returns
 * kErrNone, or that first non-zero result. */
typedef int32_t (*PluginDataEntryFunctionType)(void* hostContext, RegistrationCallback callback);

#define kFilterMainSymbol "FilterMain"
#define kPluginDataEntrySymbol "PluginDataEntryFunction"

#undef MOSSET_CHECK_OFFSET
#undef MOSSET_CHECK_SIZE
#undef MOSSET_LAYOUT_CHECK

#ifdef __cplusplus
}
#endif

#endif /* MOSSET_HOST_CONTRACT_H */
