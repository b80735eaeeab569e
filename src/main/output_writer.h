// The output fields of a step: packed and encoded on the workers a batch at a
// time, then written in the order they were queued, each with its label line
// where one is asked for. The files and the log are the same as writing the
// fields one after another with putfld2.
#pragma once

#include <memory>
#include <vector>

#include "common/numeric.h"
#include "main/row_driver.h"

namespace nephrun {

class OutputWriter {
 public:
  explicit OutputWriter(WorkerPool& pool);

  // Queues field for unit with the label in buffer, after setting the
  // buffer's name word to name (as putfld2 would find it). print: the label
  // line follows the field's writing.
  void add(integer unit, const char* name, real* field, integer* buffer, bool print);
  // Packs, encodes and writes every queued field, in order.
  void write_all();

 private:
  struct Job {
    integer unit;
    integer label[8];
    real* field;
    bool print;
    std::size_t label_bytes, total_bytes;
  };
  static constexpr integer kBatch = 64;

  WorkerPool& pool_;
  std::vector<Job> jobs_;
  integer words_per_field_;         // payload capacity of a packed field at density 4
  std::unique_ptr<integer[]> words_;        // kBatch record buffers
  std::unique_ptr<unsigned char[]> bytes_;  // kBatch encoded fields
  std::size_t bytes_per_field_;
};

}  // namespace nephrun
