#include "main/output_writer.h"

#include <cstring>

#include "jobctl/textfmt.h"
#include "jobctl/units.h"
#include "main/messages.h"
#include "recio/recio.h"

namespace nephrun {

OutputWriter::OutputWriter(WorkerPool& pool)
    : pool_(pool),
      words_per_field_(2 + (maxx + 3) / 4),
      // Left unset: every task writes the part of its buffer it hands on.
      words_(new integer[static_cast<std::size_t>(kBatch * (8 + 2 + (maxx + 3) / 4))]),
      bytes_(new unsigned char[static_cast<std::size_t>(kBatch) *
                               (8 + 64 + 8 + 8 * static_cast<std::size_t>(2 + (maxx + 3) / 4))]),
      bytes_per_field_(8 + 64 + 8 + 8 * static_cast<std::size_t>(2 + (maxx + 3) / 4)) {
  jobs_.reserve(static_cast<std::size_t>(2 + 7 * maxl + 3 * maxblocks));
}

void OutputWriter::add(integer unit, const char* name, real* field, integer* buffer, bool print) {
  buffer[kLabelName] = nc4to8(name);
  Job job{unit, {}, field, print, 0, 0};
  std::memcpy(job.label, buffer, sizeof job.label);
  jobs_.push_back(job);
}

void OutputWriter::write_all() {
  const integer count = static_cast<integer>(jobs_.size());
  const std::size_t words_each = static_cast<std::size_t>(8 + words_per_field_);
  for (integer first = 0; first < count; first += kBatch) {
    const integer n = count - first < kBatch ? count - first : kBatch;
    pool_.parallel_for(n, [&](int, integer k) {
      Job& job = jobs_[static_cast<std::size_t>(first + k)];
      integer len = 0, nwds = 0, npack = 0;
      lblchk(len, nwds, npack, job.label);
      if (npack != 4 || len - 8 > words_per_field_) return;  // written whole below
      integer* words = &words_[static_cast<std::size_t>(k) * words_each];
      std::memcpy(words, job.label, sizeof job.label);
      recpk2(words, words_per_field_, job.field);
      encode_field(words, &bytes_[static_cast<std::size_t>(k) * bytes_per_field_], job.label_bytes, job.total_bytes);
    });
    for (integer k = 0; k < n; ++k) {
      Job& job = jobs_[static_cast<std::size_t>(first + k)];
      if (job.total_bytes > 0) {
        write_encoded_field(job.unit, &bytes_[static_cast<std::size_t>(k) * bytes_per_field_], job.label_bytes,
                            job.total_bytes);
      } else {
        // A field of another density: the plain way.
        static integer whole[8 + maxx];
        std::memcpy(whole, job.label, sizeof job.label);
        putfld2(job.unit, job.field, whole, maxx);
      }
      if (job.print) print_label_line(job.label);
    }
  }
  jobs_.clear();
}

}  // namespace nephrun
