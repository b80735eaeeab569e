// The program's numbered units, in the order of its unit list (the order in
// which the command line names their files).
#pragma once

#include <iterator>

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

// The fields a step writes, in the order it writes them: those of the step,
// then those of each level in turn, then those of each layer block in turn.
// The first step prints the label of each output's first field.
struct OutputField {
  integer unit;
  const char* name;  // four characters
};
inline constexpr OutputField kStepOutputs[2] = {{kTotalCloudCover, "CLDS"}, {kColumnLiquidWater, "TLWC"}};
inline constexpr OutputField kLevelOutputs[7] = {{kCloudAmount, "ICLD"},
                                                 {kEmissivity, "IEMI"},
                                                 {kOpticalThickness, "ITAC"},
                                                 {kOpticalThicknessPer100hPa, "ZTAC"},
                                                 {kWaterContent, "LWCD"},
                                                 {kEffectiveRadius, "RADE"},
                                                 {kRelativeHumidity, " RHC"}};
inline constexpr OutputField kBlockOutputs[3] = {
    {kBlockCloudCover, "ICLD"}, {kBlockOpticalThickness, "ITAC"}, {kBlockEmissivity, "IEMI"}};
// Label lines of the first step's outputs: one per output (a run has at least
// one layer block).
inline constexpr int kFirstStepOutputLabels =
    static_cast<int>(std::size(kStepOutputs) + std::size(kLevelOutputs) + std::size(kBlockOutputs));

}  // namespace nephrun::unit
