// The history's units and fields: the program's numbered units in the order
// of its unit list (the order in which the command line names their files),
// the file each is given in a run folder, and what each holds: its record
// name, how many fields a step holds, the description and CF names of the
// field, its units and the density it is written at.
#pragma once

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "common/numeric.h"

namespace nephrun::unit {

// Inputs.
inline constexpr integer kTemperature = 1;       // "TEMP" on every level
inline constexpr integer kMoisture = 2;          // "SHUM" on every level
inline constexpr integer kSurfacePressure = 3;   // "LNSP": its end is the run's normal end
inline constexpr integer kBoundaryLayerTop = 7;  // "PBLT"
inline constexpr integer kConvectionTop = 8;     // " TCV"
inline constexpr integer kGroundCover = 9;       // "  GC"
// Outputs: one field per step.
inline constexpr integer kTotalCloudCover = 11;   // "CLDS"
inline constexpr integer kColumnLiquidWater = 13;  // "TLWC"
// Outputs: one field per level and step.
inline constexpr integer kCloudAmount = 12;          // "ICLD"
inline constexpr integer kEmissivity = 14;           // "IEMI"
inline constexpr integer kOpticalThickness = 15;     // "ITAC"
inline constexpr integer kOpticalThicknessPer100hPa = 16;  // "ZTAC"
inline constexpr integer kWaterContent = 17;         // "LWCD"
inline constexpr integer kEffectiveRadius = 18;      // "RADE"
inline constexpr integer kRelativeHumidity = 19;     // " RHC"
// Outputs: one field per layer block and step.
inline constexpr integer kBlockCloudCover = 20;        // "ICLD"
inline constexpr integer kBlockOpticalThickness = 21;  // "ITAC"
inline constexpr integer kBlockEmissivity = 22;        // "IEMI"
// Text.
inline constexpr integer kCards = 5;  // the control cards
inline constexpr integer kLog = 6;    // the printed log

// The unit list: argument i of the command line names the file of entry i.
inline constexpr integer kList[20] = {kTemperature,
                                      kMoisture,
                                      kSurfacePressure,
                                      kBoundaryLayerTop,
                                      kConvectionTop,
                                      kGroundCover,
                                      kTotalCloudCover,
                                      kCloudAmount,
                                      kColumnLiquidWater,
                                      kEmissivity,
                                      kOpticalThickness,
                                      kOpticalThicknessPer100hPa,
                                      kWaterContent,
                                      kEffectiveRadius,
                                      kRelativeHumidity,
                                      kBlockCloudCover,
                                      kBlockOpticalThickness,
                                      kBlockEmissivity,
                                      kCards,
                                      kLog};

// The data inputs and outputs, as the unit list names them.
inline constexpr integer kInputs[6] = {kTemperature,      kMoisture,      kSurfacePressure,
                                       kBoundaryLayerTop, kConvectionTop, kGroundCover};
inline constexpr integer kOutputs[12] = {kTotalCloudCover, kCloudAmount,           kColumnLiquidWater,
                                         kEmissivity,      kOpticalThickness,      kOpticalThicknessPer100hPa,
                                         kWaterContent,    kEffectiveRadius,       kRelativeHumidity,
                                         kBlockCloudCover, kBlockOpticalThickness, kBlockEmissivity};
static_assert(
    [] {
      for (int i = 0; i < 6; ++i)
        if (kList[i] != kInputs[i]) return false;
      for (int j = 0; j < 12; ++j)
        if (kList[6 + j] != kOutputs[j]) return false;
      return true;
    }(),
    "the unit list begins with the inputs, then the outputs");

}  // namespace nephrun::unit

namespace nephrun::history {

// How many fields of a unit a step holds.
enum class Extent {
  kOnce,      // one field per step, at level 1
  kPerLevel,  // one per model level, at the level's code
  kPerBlock,  // one per layer block, at code 900 + n for block n
};

// The density a writer of the inputs chooses (the program reads any).
inline constexpr integer kWritersDensity = -1;

struct Field {
  integer unit;
  const char* name;  // the record name: four characters, leading blanks kept
  Extent extent;
  const char* description;    // a few words, for messages
  const char* long_name;      // CF long_name
  const char* standard_name;  // CF standard_name; empty when there is none
  const char* units;          // UDUNITS text
  integer density;            // the packing density the field is written at
  const char* file;           // the unit's file in a run folder
};

// One entry per data unit, in the order of the unit list.
inline constexpr Field kFields[18] = {
    // The history the program reads.
    {unit::kTemperature, "TEMP", Extent::kPerLevel, "air temperature", "air temperature", "air_temperature", "K",
     kWritersDensity, "temp.rec"},
    {unit::kMoisture, "SHUM", Extent::kPerLevel, "specific humidity", "specific humidity", "specific_humidity",
     "kg kg-1", kWritersDensity, "shum.rec"},
    {unit::kSurfacePressure, "LNSP", Extent::kOnce, "log of surface pressure",
     "natural logarithm of surface pressure in hPa", "", "1", kWritersDensity, "lnsp.rec"},
    // The surface fields of the tops hold a value of the vertical coordinate
    // (a fraction of the surface pressure); the program reads them and uses
    // them for nothing.
    {unit::kBoundaryLayerTop, "PBLT", Extent::kOnce, "boundary-layer top",
     "boundary-layer top, in the vertical coordinate (a fraction of the surface pressure)", "", "1",
     kWritersDensity, "pblt.rec"},
    {unit::kConvectionTop, " TCV", Extent::kOnce, "convection top",
     "convection top, in the vertical coordinate (a fraction of the surface pressure)", "", "1", kWritersDensity,
     "tcv.rec"},
    // At density 1 its -1, 0 and 1 are exact.
    {unit::kGroundCover, "  GC", Extent::kOnce, "ground cover", "ground cover (-1 land, 0 water, 1 ice)", "", "1", 1,
     "gc.rec"},
    // The diagnostics it writes.
    {unit::kTotalCloudCover, "CLDS", Extent::kOnce, "total cloud cover",
     "total cloud cover of the column (maximum-random overlap of the level clouds)", "cloud_area_fraction", "1", 4,
     "clds.rec"},
    {unit::kCloudAmount, "ICLD", Extent::kPerLevel, "cloud amount", "cloud amount of the model level",
     "cloud_area_fraction_in_atmosphere_layer", "1", 4, "icld.rec"},
    {unit::kColumnLiquidWater, "TLWC", Extent::kOnce, "column liquid water",
     "column liquid water: sum over the levels of liquid water path x cloud amount", "", "g m-2", 4, "tlwc.rec"},
    {unit::kEmissivity, "IEMI", Extent::kPerLevel, "cloud emissivity",
     "cloud emissivity x cloud amount of the model level", "", "1", 4, "iemi.rec"},
    {unit::kOpticalThickness, "ITAC", Extent::kPerLevel, "cloud optical thickness",
     "cloud optical thickness x cloud amount of the model level", "", "1", 4, "itac.rec"},
    {unit::kOpticalThicknessPer100hPa, "ZTAC", Extent::kPerLevel, "cloud optical thickness per 100 hPa",
     "cloud optical thickness x cloud amount per 100 hPa of the level's pressure thickness", "", "1e-4 Pa-1", 4,
     "ztac.rec"},
    {unit::kWaterContent, "LWCD", Extent::kPerLevel, "cloud water content",
     "base-10 logarithm of the cloud water content (liquid and ice weighted by the liquid fraction) in g m-3", "",
     "1", 4, "lwcd.rec"},
    {unit::kEffectiveRadius, "RADE", Extent::kPerLevel, "cloud effective radius",
     "cloud effective radius (liquid and ice weighted by the liquid fraction; ice 10 um)", "", "um", 4,
     "rade.rec"},
    // The scheme's saturation blends water and ice below freezing, so this is
    // not the relative humidity over water of the standard name.
    {unit::kRelativeHumidity, " RHC", Extent::kPerLevel, "relative humidity",
     "relative humidity over the scheme's saturation (water, blended with ice below freezing), at most 1", "", "1",
     4, "rhc.rec"},
    {unit::kBlockCloudCover, "ICLD", Extent::kPerBlock, "layer-block cloud cover",
     "cloud cover of the layer block (maximum-random overlap of its levels)", "", "1", 4, "bcld.rec"},
    {unit::kBlockOpticalThickness, "ITAC", Extent::kPerBlock, "layer-block optical thickness",
     "sum over the layer block's levels of cloud optical thickness x cloud amount", "", "1", 4, "btac.rec"},
    {unit::kBlockEmissivity, "IEMI", Extent::kPerBlock, "layer-block emissivity",
     "emissivity-weighted cloud cover of the layer block", "", "1", 4, "bemi.rec"},
};
static_assert(
    [] {
      for (int i = 0; i < 18; ++i)
        if (kFields[i].unit != unit::kList[i]) return false;
      return true;
    }(),
    "the field table follows the unit list");

// The entry of a data unit. A unit that holds no field does not compile in a
// constant expression, and is a programming error elsewhere.
constexpr const Field& field(integer unit) {
  for (const Field& f : kFields)
    if (f.unit == unit) return f;
  throw "not a data unit";
}

// The record name of a data unit's fields.
constexpr const char* field_name(integer unit) { return field(unit).name; }

// The record name of a data unit's fields as a name word.
integer field_word(integer unit);

// The fields of one direction, in the order of the unit list.
inline constexpr std::size_t kInputCount = std::size(unit::kInputs);
inline constexpr std::size_t kOutputCount = std::size(unit::kOutputs);
constexpr const Field& input_field(std::size_t k) { return kFields[k]; }
constexpr const Field& output_field(std::size_t k) { return kFields[kInputCount + k]; }

// The files of the inputs and of the outputs in a run folder, in the order of
// the unit list.
struct FileNames {
  const char* inputs[kInputCount];
  const char* outputs[kOutputCount];
};
inline constexpr FileNames kFileNames = [] {
  FileNames n{};
  for (std::size_t k = 0; k < kInputCount; ++k) n.inputs[k] = input_field(k).file;
  for (std::size_t k = 0; k < kOutputCount; ++k) n.outputs[k] = output_field(k).file;
  return n;
}();

// True for the names of the layer-block outputs (which the per-level outputs
// of the same units share).
bool is_block_name(integer name);

// The program's command-line arguments for a run in `dir` whose files have
// their names of the table: the inputs, the outputs, then the card unit's
// `cards` ("_": the program's section of "Input_Cards"; a file named there
// is read whole and left as it is) and `log` for the log (empty: standard
// output). Paths are dir/NAME, or NAME for an empty dir.
std::vector<std::string> command_arguments(const std::string& dir, const std::string& log,
                                           const std::string& cards = "_");

}  // namespace nephrun::history

namespace nephrun::unit {

// The fields a step writes, in the order it writes them: those of the step,
// then those of each level in turn, then those of each layer block in turn.
// The first step prints the label of each output's first field.
struct OutputField {
  integer unit;
  const char* name;  // four characters
};
inline constexpr OutputField kStepOutputs[2] = {{kTotalCloudCover, history::field_name(kTotalCloudCover)},
                                                {kColumnLiquidWater, history::field_name(kColumnLiquidWater)}};
inline constexpr OutputField kLevelOutputs[7] = {
    {kCloudAmount, history::field_name(kCloudAmount)},
    {kEmissivity, history::field_name(kEmissivity)},
    {kOpticalThickness, history::field_name(kOpticalThickness)},
    {kOpticalThicknessPer100hPa, history::field_name(kOpticalThicknessPer100hPa)},
    {kWaterContent, history::field_name(kWaterContent)},
    {kEffectiveRadius, history::field_name(kEffectiveRadius)},
    {kRelativeHumidity, history::field_name(kRelativeHumidity)}};
inline constexpr OutputField kBlockOutputs[3] = {
    {kBlockCloudCover, history::field_name(kBlockCloudCover)},
    {kBlockOpticalThickness, history::field_name(kBlockOpticalThickness)},
    {kBlockEmissivity, history::field_name(kBlockEmissivity)}};
// Label lines of the first step's outputs: one per output (a run has at least
// one layer block).
inline constexpr int kFirstStepOutputLabels =
    static_cast<int>(std::size(kStepOutputs) + std::size(kLevelOutputs) + std::size(kBlockOutputs));

}  // namespace nephrun::unit
