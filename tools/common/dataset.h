// The dataset a set of packed record files makes: its dimensions, its
// coordinate variables with their values and attributes, its data variables
// with their attributes, and where every field of every data variable lies in
// the files. rec2nc writes this layout as a NetCDF file; any other writer (an
// in-memory dataset of a scripting language) builds the same dataset from it.
//
// Nothing here depends on a file format library: the layout is plain values
// (strings, doubles, 64-bit integers and vectors of them), and FieldReader
// decodes one field (one variable, one time, one level) into the caller's
// buffer of lat x lon doubles, the repeated last longitude of every row
// dropped, with the variable's fill value where the files hold no such
// field. layout_options turns what a user chose (a command line's options,
// a function's keywords) into the options of a layout, so that every tool
// maps them alike.
//
// Every name (and kind) of grid field becomes one data variable over time,
// level, latitude and longitude. The time axis holds the step numbers of all
// fields; a name found at more than one level code has a level dimension
// whose coordinate holds the decoded level values (sigma or eta, the code /
// 1000 as the nearest double to that decimal) and whose level_code attribute
// lists the codes; a name found at one level code only has none, and carries
// the code as an attribute. The coefficients of the vertical coordinate come
// from the program's own level values (code x 0.001, not always those
// decimals). Latitude and longitude carry bounds ("lat_bnds", "lon_bnds"),
// and every field the cell method "point" of its time axis. The program's
// layer-block records ("ICLD", "ITAC", "IEMI" whose codes in a file are all
// within 901 ... 905) become separate variables over a block dimension.
// "SPEC", "FOUR", "LABL" and "CHAR" records are counted in
// `passed_over` and have no variable.
//
// Building the layout reads the labels of every input once, through the
// label index (record_index.h), and nothing of the data records; the values
// are read only by FieldReader, one field's bytes by one positioned read.
// The cards and the vertical coordinate go through the program's own
// routines: call start_tool() (recfile.h) once first, so that the library's
// log lines go nowhere and its ends become ToolErrors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/grid.h"
#include "common/numeric.h"
#include "common/record_index.h"
#include "common/vertical.h"

namespace nephrun::tools {

// An attribute value: text, one number, or a list of numbers.
using AttributeValue =
    std::variant<std::string, double, std::int64_t, std::vector<double>, std::vector<std::int64_t>>;

struct Attribute {
  std::string name;
  AttributeValue value;
};

// How a variable's values are stored.
enum class ValueType { Float64, Float32, Int32 };

struct Dimension {
  std::string name;
  std::size_t length = 0;
};

// A variable whose values are known from the survey alone (the coordinates
// and the coefficients of the vertical coordinate): `values` holds them in
// row-major order over `dimensions`.
struct CoordinateVariable {
  std::string name;
  std::vector<std::string> dimensions;
  ValueType type = ValueType::Float64;
  std::vector<double> values;
  std::vector<Attribute> attributes;
};

// Where one field of a data variable lies: the input (index into
// DatasetLayout::inputs) and the byte offset of its label record.
struct FieldSource {
  std::size_t input = 0;
  std::uint64_t offset = 0;
};

// What is done to the stored values of a field before they are handed out.
enum class ValueTransform {
  None,
  // exp(v) * 100: the natural logarithm of a pressure in hPa to the pressure
  // in Pa.
  ExpHectopascalToPascal,
};

// A variable read from the records: dimensions are (time, [level], lat, lon).
struct DataVariable {
  std::string name;
  std::vector<std::string> dimensions;
  ValueType type = ValueType::Float64;
  double fill_value = 0.0;
  std::vector<Attribute> attributes;
  ValueTransform transform = ValueTransform::None;

  // The record name and kind the values come from.
  integer record_name = 0;
  integer record_kind = 0;
  // The number of times and of levels (1 without a level dimension); the
  // level codes in the order of the level dimension.
  std::size_t times = 0;
  std::size_t levels = 1;
  std::vector<integer> level_codes;
  // fields[time * levels + level]; `present` false where the files hold no
  // such field.
  std::vector<FieldSource> fields;
  std::vector<bool> present;
};

// One field in the order the files hold them, for a writer that reads every
// field once: variable, time and level indices.
struct FieldPlace {
  std::size_t variable = 0;
  std::size_t time = 0;
  std::size_t level = 0;
};

struct DatasetLayout {
  std::vector<std::string> inputs;
  // The grid of every field: `record_points` per row as stored (the last one
  // repeats the first), `lon` = record_points - 1 distinct longitudes.
  integer record_points = 0;
  std::size_t lat = 0, lon = 0;
  // The step numbers of the time axis, in increasing order.
  std::vector<integer> steps;

  std::vector<Dimension> dimensions;
  std::vector<Attribute> global_attributes;
  std::vector<CoordinateVariable> coordinates;
  std::vector<DataVariable> variables;
  // Every field of every variable, in the order of the inputs and of the
  // records in each input.
  std::vector<FieldPlace> file_order;
  // Records with no variable, by kind ("LABL", "SPEC", ...): their count.
  std::map<integer, std::size_t> passed_over;
  // What a user should hear about the layout (a coordinate without its
  // formula, a missing surface pressure), one line each.
  std::vector<std::string> warnings;
  // The label index of every input, in the order of `inputs`; a damaged
  // input's index ends before its damage (see LayoutOptions::whole_fields).
  std::vector<RecordIndex> indexes;

  const Dimension* dimension(const std::string& name) const;
  const CoordinateVariable* coordinate(const std::string& name) const;
  const DataVariable* variable(const std::string& name) const;
};

struct LayoutOptions {
  std::vector<std::string> inputs;
  LatitudeGrid grid = LatitudeGrid::Gaussian;
  // With a time step the axis is "time", step x time_step seconds since
  // `start` ("YYYY-MM-DD hh:mm:ss", a date of `calendar`, the CF name the
  // axis carries); without, it is "step", the step numbers.
  bool timed = false;
  real time_step = 0.0;
  // A start or calendar without a time step: the axis is "time" at the start
  // (time_step 0), for inputs of one step only; this refuses more.
  std::string one_time_only;
  std::string start = "0001-01-01 00:00:00";
  std::string calendar = "proleptic_gregorian";
  // The global "history" attribute.
  std::string history;
  // The run's vertical coordinate: the level coordinates become CF
  // vertical coordinates with their formula terms and bounds, and "ps"
  // comes from "LNSP" when the inputs hold it. Sigma is written as a hybrid
  // sigma-pressure coordinate (ap = 0, b = sigma), or with `plain_sigma` as
  // an atmosphere_sigma_coordinate.
  std::optional<RunCoordinate> coordinate;
  bool plain_sigma = false;
  // The run's layer blocks, when known: block n covers levels levtop[n] ...
  // levbase[n] - 1. `default_blocks` asks for the program's choice from the
  // levels (the cards gave no block count).
  bool blocks_known = false;
  bool default_blocks = false;
  std::vector<integer> levtop, levbase;
  // The record names to keep (name words, case ignored); empty keeps every
  // name.
  std::vector<integer> names;
  // Data variables stored as 32-bit floats ("ps" and the coordinates stay
  // 64-bit).
  bool float32 = false;
  // The inputs' label indexes when the caller has them (the records of a
  // computation that are not written anywhere): one per input, in the order
  // of `inputs`, taken in place of reading the inputs. FieldReader cannot
  // read such a layout's fields.
  std::vector<RecordIndex> surveyed;
  // A damaged input: false refuses it (a RecordError with the damage's
  // message); true lays out its whole fields before the damage, which its
  // index in DatasetLayout::indexes names.
  bool whole_fields = false;
};

// What a user chose about the time axis and the vertical coordinate, as a
// tool's options or a function's keywords give it, before anything is read.
// `spelling` names every choice in messages as the user gives it ("--cards"
// on a command line, "cards" as a keyword).
struct LayoutChoices {
  std::string lat = "gaussian";
  std::optional<real> time_step;
  // "YYYY-MM-DD", "YYYY-MM-DD hh:mm:ss" or "YYYY-MM-DDThh:mm:ss[Z]", a date
  // of the calendar: a CF calendar name (by default the proleptic Gregorian
  // calendar).
  std::optional<std::string> start;
  std::optional<std::string> calendar;
  std::optional<std::string> cards;  // the run's control cards
  std::optional<std::string> coord;  // or the coordinate, lid and interface rule
  std::optional<real> lid;
  std::optional<integer> lay;
  bool plain_sigma = false;  // a sigma coordinate as atmosphere_sigma_coordinate
  struct Spelling {
    std::string time_step = "--time-step", start = "--start", cards = "--cards", coord = "--coord", lid = "--lid",
                lay = "--lay", calendar = "--calendar", plain_sigma = "--plain-sigma";
  } spelling;
};

// Choices that are not allowed, or do not go together: a usage error.
class ChoiceError : public ToolError {
 public:
  using ToolError::ToolError;
};

// The layout options of the choices: the grid, the time axis (a time step
// given, or the cards' own), the coordinate and layer blocks from the cards
// or from coord, lid and lay. A ChoiceError for a value out of its range or
// choices that do not go together (checked before the cards are read); a
// ToolError for cards that cannot be read. Inputs, names, history and
// storage are the caller's to set.
LayoutOptions layout_options(const LayoutChoices& choices);

// Surveys the inputs and lays out their dataset. A ToolError names the input
// and the byte offset of anything that cannot be laid out (fields of
// different grids, a field twice, a level code that cannot be decoded, no grid
// field at all).
DatasetLayout build_layout(const LayoutOptions& options);

// Reads fields of a layout's inputs by positioned reads at the places their
// indexes give: one read of a field's bytes, in any order, from any number
// of threads at once (the reader holds its inputs open and nothing else).
class FieldReader {
 public:
  // The inputs are opened here (a RecordError when one cannot be).
  explicit FieldReader(const DatasetLayout& layout);
  ~FieldReader();
  FieldReader(const FieldReader&) = delete;
  FieldReader& operator=(const FieldReader&) = delete;

  // The values of variable `variable` at time index `time` and level index
  // `level` into out[0 .. lat x lon - 1], row by row from the south, the
  // repeated longitude dropped, transformed as the variable says; the fill
  // value everywhere for a field the files do not hold. A RecordError when
  // the input no longer holds the field the survey found there.
  void read(std::size_t variable, std::size_t time, std::size_t level, double* out) const;

  // The same field as stored, label and packed payload (empty for a field
  // the files do not hold), for a caller that decodes it elsewhere with
  // decode_field, on another thread if it likes.
  void read_packed(std::size_t variable, std::size_t time, std::size_t level, std::vector<integer>& record) const;

 private:
  const DatasetLayout& layout_;
  std::vector<std::unique_ptr<IndexedFile>> files_;
};

// A variable's values of one field from the field's decoded values (nwds
// values, row by row, each row with its repeated last longitude): the
// repeated longitude dropped and the variable's transform applied, into
// out[0 .. lat x lon - 1]. The one place where a field becomes a variable's
// values.
void variable_values(const DatasetLayout& layout, const DataVariable& variable, const real* decoded, double* out);

// The values of a record that FieldReader::read_packed gave for `variable`,
// as FieldReader::read gives them; `scratch` holds the unpacked record.
// Uses nothing but its arguments: safe on any thread.
void decode_field(const DatasetLayout& layout, std::size_t variable, std::vector<integer>& record,
                  std::vector<real>& scratch, double* out);

}  // namespace nephrun::tools
