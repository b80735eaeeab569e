#include "common/describe.h"

#include "jobctl/namewords.h"
#include "common/recfile.h"

namespace nephrun::tools {

namespace {

struct Known {
  const char* name;
  bool block;
  FieldDescription description;
};

const Known kKnown[] = {
    // The history the program reads.
    {"TEMP", false, {"air temperature", "K", "air_temperature"}},
    {"SHUM", false, {"specific humidity", "kg kg-1", "specific_humidity"}},
    {"LNSP", false, {"natural logarithm of surface pressure in hPa", "1", ""}},
    // The surface fields of the tops hold a value of the vertical
    // coordinate (a fraction of the surface pressure); the program reads
    // them and uses them for nothing.
    {"PBLT", false, {"boundary-layer top, in the vertical coordinate (a fraction of the surface pressure)", "1", ""}},
    {" TCV", false, {"convection top, in the vertical coordinate (a fraction of the surface pressure)", "1", ""}},
    {"  GC", false, {"ground cover (-1 land, 0 water, 1 ice)", "1", ""}},
    // The diagnostics it writes.
    {"CLDS", false, {"total cloud cover of the column (maximum-random overlap of the level clouds)", "1",
                     "cloud_area_fraction"}},
    {"ICLD", false, {"cloud amount of the model level", "1", "cloud_area_fraction_in_atmosphere_layer"}},
    {"TLWC", false, {"column liquid water: sum over the levels of liquid water path x cloud amount", "g m-2", ""}},
    {"IEMI", false, {"cloud emissivity x cloud amount of the model level", "1", ""}},
    {"ITAC", false, {"cloud optical thickness x cloud amount of the model level", "1", ""}},
    {"ZTAC", false,
     {"cloud optical thickness x cloud amount per 100 hPa of the level's pressure thickness", "1e-4 Pa-1", ""}},
    {"LWCD", false,
     {"base-10 logarithm of the cloud water content (liquid and ice weighted by the liquid fraction) in g m-3",
      "1", ""}},
    {"RADE", false,
     {"cloud effective radius (liquid and ice weighted by the liquid fraction; ice 10 um)", "um", ""}},
    // The scheme's saturation blends water and ice below freezing, so this
    // is not the relative humidity over water of the standard name.
    {" RHC", false,
     {"relative humidity over the scheme's saturation (water, blended with ice below freezing), at most 1", "1",
      ""}},
    {"ICLD", true, {"cloud cover of the layer block (maximum-random overlap of its levels)", "1", ""}},
    {"ITAC", true, {"sum over the layer block's levels of cloud optical thickness x cloud amount", "1", ""}},
    {"IEMI", true, {"emissivity-weighted cloud cover of the layer block", "1", ""}},
};

}  // namespace

bool is_block_name(integer name) {
  static const integer icld = nc4to8("ICLD"), itac = nc4to8("ITAC"), iemi = nc4to8("IEMI");
  return name == icld || name == itac || name == iemi;
}

bool are_block_levels(const std::set<integer>& levels) {
  return !levels.empty() && *levels.begin() >= 901 && *levels.rbegin() <= 905;
}

FieldDescription describe_field(integer name, bool block) {
  for (const Known& k : kKnown) {
    if (k.block == block && nc4to8(k.name) == name) return k.description;
  }
  return {name_trimmed(name), "", ""};
}

}  // namespace nephrun::tools
