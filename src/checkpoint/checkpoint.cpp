// Writing and reading the checkpoint file: a run's identity, finished slices and their outcomes, census and table.
#include "checkpoint/checkpoint.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>

#include "checkpoint/checkpoint_header.hpp"
#include "collision/sweep_errors.hpp"

namespace collision::detail {
namespace {

// The file is a sequence of 64-bit little-endian words:
//   the header (checkpoint_header: the run's identity, and the sizes of the parts below);
//   one byte per slice (1 finished, 0 not), padded with zeros to whole words;
//   one word per slice: the work of a finished slice as progress counts it (0 for the others);
//   for every-pair runs, three words per slice: pairs visited, reduced fractions, distinct quotients;
//   for census runs, the census of the finished slices (census_tally::serialize), its bytes in
//   order from the low byte of each word, padded with zeros to whole words;
//   for runs whose census is counted apart, one byte per piece (1 counted, 0 not), padded with
//   zeros to whole words, then the tally of the pieces counted (census_tally::serialize), its
//   bytes packed as the census's above;
//   the table's entries for counts 1 .. table entries, (i << 32) | j or 0;
//   a checksum of every word before it.
constexpr char magic_text[8] = {'c', 'o', 'l', 's', 'w', 'e', 'e', 'p'};
constexpr std::uint64_t layout_version = 3;
constexpr std::size_t header_words = checkpoint_header::words;
constexpr std::size_t buffer_words = std::size_t{1} << 17;  // 1 MiB

std::uint64_t word_of(const char (&bytes)[8]) noexcept {
  std::uint64_t word = 0;
  for (int b = 7; b >= 0; --b) word = (word << 8) | static_cast<unsigned char>(bytes[b]);
  return word;
}

std::uint64_t little_endian(std::uint64_t word) noexcept {
  if constexpr (std::endian::native == std::endian::big) return __builtin_bswap64(word);
  return word;
}

// Every step maps the running value one to one for a given word (xor, rotation, multiplication
// by an odd number), so a change confined to one word always changes the checksum.
class checksum {
 public:
  void add(std::uint64_t word) noexcept { value_ = std::rotl(value_ ^ word, 31) * 0x9E3779B97F4A7C15u; }
  std::uint64_t value() const noexcept { return value_ ^ (value_ >> 29); }

 private:
  std::uint64_t value_ = 0x6A09E667F3BCC908u;
};

std::size_t finished_words(std::uint64_t slices) noexcept { return static_cast<std::size_t>((slices + 7) / 8); }

std::size_t census_words(std::uint64_t census_bytes) noexcept { return static_cast<std::size_t>((census_bytes + 7) / 8); }

// The rounding is named when either run rounds otherwise than ties to even (`name_rounding`).
std::string describe_run(number_format format, rounding_direction rounding, bool name_rounding, std::uint64_t limit,
                         bool every_pair, bool census) {
  return std::string(info(format).name) + (name_rounding ? " rounded " + std::string(rounding_name(rounding)) : "") +
         " with bound " + std::to_string(limit) +
         (every_pair ? ", every pair" : ", pruned") + (census ? ", with a census" : "");
}

// The options that make a run of this kind, for the advice to resume a file with the command
// that wrote it: the format, rounding and bound, and what decides the layout (--every-pair, a
// census of every pair, --no-lines). A pruned run's census, if any, does not change its file.
std::string options_of_run(number_format format, rounding_direction rounding, std::uint64_t limit, bool every_pair,
                           bool census, bool lines) {
  std::string options = "--limit " + std::to_string(limit) + " --format " + std::string(info(format).name);
  if (rounding != rounding_direction::nearest_even) options += " --rounding " + std::string(rounding_name(rounding));
  if (!lines) return options + " --no-lines, with --histogram or --profile";
  if (every_pair) options += census ? " --every-pair, with --histogram or --profile" : " --every-pair";
  return options;
}

// Whether the run makes record lines, in a refusal's words.
std::string describe_lines(bool lines) {
  return lines ? "a run with record lines" : "a run without record lines (--no-lines)";
}

// Writes words through a buffer, adding each to the checksum; remembers the first failure.
class word_writer {
 public:
  explicit word_writer(int fd) : fd_(fd), buffer_(new std::uint64_t[buffer_words]) {}
  void put(std::uint64_t word) {
    sum_.add(word);
    buffer_[used_++] = little_endian(word);
    if (used_ == buffer_words) flush();
  }
  // Writes the checksum and the rest of the buffer; returns 0 or the errno of the first failure.
  int finish() {
    const std::uint64_t sum = sum_.value();
    put(sum);
    flush();
    return error_;
  }

 private:
  void flush() {
    const char* at = reinterpret_cast<const char*>(buffer_.get());
    std::size_t left = used_ * sizeof(std::uint64_t);
    while (error_ == 0 && left > 0) {
      const ssize_t wrote = ::write(fd_, at, left);
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) {
        error_ = wrote < 0 ? errno : EIO;
        break;
      }
      at += wrote;
      left -= static_cast<std::size_t>(wrote);
    }
    used_ = 0;
  }
  int fd_;
  std::unique_ptr<std::uint64_t[]> buffer_;
  std::size_t used_ = 0;
  checksum sum_;
  int error_ = 0;
};

// Reads words through a buffer; the caller has checked the file's size beforehand.
class word_reader {
 public:
  explicit word_reader(int fd) : fd_(fd), buffer_(new std::uint64_t[buffer_words]) {}
  // Returns false at the end of the file or on a read error (then error() is set).
  bool get(std::uint64_t& word) {
    if (next_ == filled_ && !refill()) return false;
    word = little_endian(buffer_[next_++]);
    return true;
  }
  int error() const noexcept { return error_; }

 private:
  bool refill() {
    char* const start = reinterpret_cast<char*>(buffer_.get());
    std::size_t got = 0;
    while (got < buffer_words * sizeof(std::uint64_t)) {
      const ssize_t read = ::read(fd_, start + got, buffer_words * sizeof(std::uint64_t) - got);
      if (read < 0 && errno == EINTR) continue;
      if (read < 0) error_ = errno;
      if (read <= 0) break;
      got += static_cast<std::size_t>(read);
    }
    next_ = 0;
    filled_ = got / sizeof(std::uint64_t);
    return filled_ > 0;
  }
  int fd_;
  std::unique_ptr<std::uint64_t[]> buffer_;
  std::size_t next_ = 0;
  std::size_t filled_ = 0;
  int error_ = 0;
};

class file_descriptor {
 public:
  explicit file_descriptor(int fd) noexcept : fd_(fd) {}
  ~file_descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  file_descriptor(const file_descriptor&) = delete;
  file_descriptor& operator=(const file_descriptor&) = delete;
  int get() const noexcept { return fd_; }
  // Closes now; returns 0 or the errno of the failure.
  int close() noexcept {
    const int result = ::close(fd_);
    fd_ = -1;
    return result == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// What the user can do about a refused file, the end of its line. A damaged file is the usual
// case: the bytes of a save cut short or changed since.
enum class remedy { damaged, start_anew, changing, other_version, not_ours, unreadable, not_regular };

std::string remedy_text(const std::string& path, remedy kind) {
  const std::string start_anew = "remove " + path + " to start anew, or give another --checkpoint";
  switch (kind) {
    case remedy::start_anew: return start_anew;
    case remedy::damaged: return "restore an intact copy, or " + start_anew;
    case remedy::changing: return "let whatever writes it finish, or give another --checkpoint";
    case remedy::other_version: return "resume it with the program version that wrote it, or " + start_anew;
    case remedy::not_ours: return "give another --checkpoint, or remove " + path + " if nothing needs it";
    case remedy::unreadable: return "give another --checkpoint, or make " + path + " readable";
    case remedy::not_regular: return "give another --checkpoint: a regular file, or a name not yet taken";
  }
  return start_anew;
}

[[noreturn]] void refuse(const std::string& path, const std::string& why, const std::string& what_to_do) {
  throw checkpoint_refused("cannot resume from " + path + ": " + why + "; " + what_to_do);
}

[[noreturn]] void refuse(const std::string& path, const std::string& why, remedy kind = remedy::damaged) {
  refuse(path, why, remedy_text(path, kind));
}

[[noreturn]] void fail_write(const std::string& path, const std::string& step, int error) {
  throw sweep_failure("cannot write the checkpoint " + path + ": " + step + ": " + std::strerror(error));
}

std::string directory_of(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

std::uint64_t piece_hash(const std::vector<census_piece>& pieces) noexcept {
  checksum sum;
  for (const census_piece& p : pieces) sum.add((std::uint64_t{p.key_first} << 32) | p.key_last);
  return sum.value();
}

std::uint64_t plan_hash(const std::vector<planned_slice>& plan) noexcept {
  checksum sum;
  for (const planned_slice& s : plan) sum.add((std::uint64_t{s.key_first} << 32) | s.key_last);
  return sum.value();
}

void write_checkpoint(const std::string& path, const checkpoint_identity& identity,
                      const checkpoint_progress& progress, const record_table& records) {
  // A name of its own, made by mkostemp (O_EXCL, mode 0600): a link or file that someone else
  // put beside the checkpoint is never followed or truncated.
  std::string temporary = path + ".partial-XXXXXX";
  file_descriptor file(::mkostemp(temporary.data(), O_CLOEXEC));
  if (file.get() < 0) fail_write(path, "cannot create " + temporary, errno);
  int error = 0;
  {
    word_writer out(file.get());
    std::vector<std::uint8_t> census;
    if (identity.census) {
      if (!progress.census) throw std::logic_error("a census run's checkpoint needs its census");
      census = progress.census->serialize();
    }
    std::vector<std::uint8_t> piece_census;
    std::uint64_t pieces_counted = 0;
    if (identity.census_pieces != 0) {
      if (!progress.piece_census || progress.pieces_counted.size() != identity.census_pieces) {
        throw std::logic_error("a checkpoint of a census counted apart needs its pieces");
      }
      piece_census = progress.piece_census->serialize();
      for (const std::uint8_t counted : progress.pieces_counted) pieces_counted += counted;
    }
    const std::uint64_t table_entries = records.highest();
    std::uint64_t finished = 0;
    for (const std::uint8_t f : progress.finished) finished += f;
    char name[8] = {};
    const std::string_view format_name = info(identity.shape.format).name;
    std::memcpy(name, format_name.data(), std::min<std::size_t>(8, format_name.size()));
    const checkpoint_header header{.magic = word_of(magic_text),
                                   .layout_version = layout_version,
                                   .format_name = word_of(name),
                                   .limit = identity.shape.limit,
                                   .run_kind = checkpoint_header::kind_of(
                                       !identity.shape.prunes, static_cast<std::uint8_t>(identity.shape.rounding),
                                       identity.lines),
                                   .plan_hash = identity.plan_hash,
                                   .slices = identity.slices,
                                   .table_entries = table_entries,
                                   .seconds = std::bit_cast<std::uint64_t>(progress.seconds),
                                   .finished_slices = finished,
                                   .census_bytes = census.size(),
                                   .census_pieces = identity.census_pieces,
                                   .piece_hash = identity.piece_hash,
                                   .pieces_counted = pieces_counted,
                                   .piece_census_bytes = piece_census.size()};
    for (const std::uint64_t word : header.to_words()) out.put(word);
    for (std::size_t w = 0; w < finished_words(identity.slices); ++w) {
      std::uint64_t word = 0;
      for (std::size_t b = 8; b-- > 0;) {
        const std::size_t slice = w * 8 + b;
        word = (word << 8) | (slice < progress.finished.size() ? progress.finished[slice] : 0);
      }
      out.put(word);
    }
    for (std::size_t slice = 0; slice < identity.slices; ++slice) {
      const bool kept = progress.finished[slice] != 0 && slice < progress.work.size();
      out.put(kept ? progress.work[slice] : 0);
    }
    if (!identity.shape.prunes) {
      for (std::size_t slice = 0; slice < identity.slices; ++slice) {
        const bool kept = progress.finished[slice] != 0 && slice < progress.outcomes.size();
        const slice_outcome outcome = kept ? progress.outcomes[slice] : slice_outcome{};
        out.put(outcome.pairs_visited);
        out.put(outcome.reduced_fractions);
        out.put(outcome.distinct_quotients);
      }
    }
    for (std::size_t w = 0; w < census_words(census.size()); ++w) {
      std::uint64_t word = 0;
      for (std::size_t b = 8; b-- > 0;) {
        const std::size_t at = w * 8 + b;
        word = (word << 8) | (at < census.size() ? census[at] : 0);
      }
      out.put(word);
    }
    const auto put_bytes = [&](const std::vector<std::uint8_t>& bytes, std::size_t words) {
      for (std::size_t w = 0; w < words; ++w) {
        std::uint64_t word = 0;
        for (std::size_t b = 8; b-- > 0;) word = (word << 8) | (w * 8 + b < bytes.size() ? bytes[w * 8 + b] : 0);
        out.put(word);
      }
    };
    put_bytes(progress.pieces_counted, finished_words(identity.census_pieces));
    put_bytes(piece_census, census_words(piece_census.size()));
    for (std::uint64_t count = 1; count <= table_entries; ++count) out.put(records.pair_code(count));
    error = out.finish();
  }
  if (error == 0 && ::fsync(file.get()) != 0) error = errno;
  if (const int closed = file.close(); error == 0) error = closed;
  if (error != 0) {
    ::unlink(temporary.c_str());
    fail_write(path, "cannot write " + temporary, error);
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    error = errno;
    ::unlink(temporary.c_str());
    fail_write(path, "cannot rename " + temporary + " to it", error);
  }
  // The rename is durable only once the directory that holds the name is flushed.
  file_descriptor directory(::open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.get() < 0) fail_write(path, "cannot open its directory", errno);
  if (::fsync(directory.get()) != 0) fail_write(path, "cannot flush its directory", errno);
}

std::optional<checkpoint_progress> read_checkpoint(const std::string& path, const checkpoint_identity& expected,
                                                   record_table& records) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;  // nothing there yet, or a write will say why
    refuse(path, std::strerror(errno), remedy::unreadable);
  }
  if (!S_ISREG(status.st_mode)) refuse(path, "it is not a regular file", remedy::not_regular);
  const std::uint64_t size = static_cast<std::uint64_t>(status.st_size);

  // First pass: magic, version, size and checksum, before any field is believed.
  checkpoint_header::word_array header_words_read = {};
  {
    file_descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) refuse(path, std::strerror(errno), remedy::unreadable);
    word_reader in(file.get());
    std::size_t words = 0;
    checksum sum;
    std::uint64_t previous = 0;
    for (std::uint64_t word; in.get(word); ++words) {
      if (words < header_words) header_words_read[words] = word;
      if (words > 0) sum.add(previous);
      previous = word;
      if (words == 0 && word != word_of(magic_text)) {
        refuse(path, "it is not a checkpoint of collision_sweep", remedy::not_ours);
      }
      if (words == 1 && word != layout_version) {
        refuse(path, "its layout version is " + std::to_string(word) + ", and this program reads version " +
                         std::to_string(layout_version),
               remedy::other_version);
      }
    }
    if (in.error() != 0) refuse(path, std::strerror(in.error()), remedy::unreadable);
    if (size == 0) refuse(path, "it is empty");
    if (words < 2) refuse(path, "it is not a checkpoint of collision_sweep", remedy::not_ours);
    const auto truncated = [&] { refuse(path, "it is truncated (" + std::to_string(size) + " bytes)"); };
    if (words < header_words + 1) truncated();
    const checkpoint_header header = checkpoint_header::from_words(header_words_read);
    const std::uint64_t slices = header.slices;
    const std::uint64_t table_entries = header.table_entries;
    const bool every_pair = header.every_pair() != 0;
    const std::uint64_t census_bytes = header.census_bytes;
    // Sizes that no run has cannot be multiplied without overflow; they are corruption.
    if (slices > (std::uint64_t{1} << 40) || table_entries > (std::uint64_t{1} << 56) ||
        census_bytes > (std::uint64_t{1} << 56) || header.census_pieces > (std::uint64_t{1} << 40) ||
        header.piece_census_bytes > (std::uint64_t{1} << 56)) {
      refuse(path, "it is corrupt (impossible sizes in its header)");
    }
    const std::uint64_t expected_words = header_words + finished_words(slices) + slices +
                                         (every_pair ? 3 * slices : 0) + census_words(census_bytes) +
                                         finished_words(header.census_pieces) +
                                         census_words(header.piece_census_bytes) + table_entries + 1;
    // By its size, not its whole words: bytes added past the end (a part of a word, or more) are
    // not a cut.
    if (size < 8 * expected_words) truncated();
    if (size > 8 * expected_words) {
      refuse(path, "it is corrupt (" + std::to_string(size - 8 * expected_words) + " bytes longer than its header says)");
    }
    if (words != expected_words) refuse(path, "it changed while being read", remedy::changing);
    if (sum.value() != previous) refuse(path, "it is corrupt (its checksum does not match)");
  }

  // The file is intact: is it this run's?
  const checkpoint_header header = checkpoint_header::from_words(header_words_read);
  char name[9] = {};
  for (int b = 0; b < 8; ++b) name[b] = static_cast<char>((header.format_name >> (8 * b)) & 0xFF);
  const std::optional<number_format> format = parse_format(name);
  const bool every_pair = header.every_pair() != 0;
  const std::uint64_t census_bytes = header.census_bytes;
  const bool census = census_bytes != 0;
  if (!format || header.limit < 1 || header.limit > UINT32_MAX || header.every_pair() > 1 || header.without_lines() > 1 ||
      header.rounding() > static_cast<std::uint64_t>(rounding_direction::upward)) {
    refuse(path, "it is corrupt (an unknown format, rounding or bound in its header)");
  }
  const auto rounding = static_cast<rounding_direction>(header.rounding());
  // A pruned slice ends before its counts are final.
  if (census && !every_pair) refuse(path, "it is corrupt (a census of a pruned run)");
  const run_shape& shape = expected.shape;
  const std::string resume_as_written =
      "to resume it, run the command that wrote it (" +
      options_of_run(*format, rounding, header.limit, every_pair, census, header.without_lines() == 0) + "), or " +
      remedy_text(path, remedy::start_anew);
  if (*format != shape.format || rounding != shape.rounding || header.limit != shape.limit ||
      every_pair == shape.prunes || census != expected.census) {
    const bool name_rounding =
        rounding != rounding_direction::nearest_even || shape.rounding != rounding_direction::nearest_even;
    refuse(path, "it holds a run of " + describe_run(*format, rounding, name_rounding, header.limit, every_pair, census) +
                     ", not " +
                     describe_run(shape.format, shape.rounding, name_rounding, shape.limit, !shape.prunes,
                                  expected.census),
           resume_as_written);
  }
  if ((header.without_lines() == 0) != expected.lines) {
    refuse(path, "it holds " + describe_lines(header.without_lines() == 0) + ", not " + describe_lines(expected.lines),
           resume_as_written);
  }
  if (header.plan_hash != expected.plan_hash || header.slices != expected.slices) {
    refuse(path, "its run cut the values into other slices (another slice size or program version)",
           remedy::other_version);
  }
  // A file without the census's pieces (its run took none) leaves them all to count; pieces a run
  // does not count apart are passed over.
  const bool pieces_kept = header.census_pieces != 0 && expected.census_pieces != 0;
  if (pieces_kept && (header.census_pieces != expected.census_pieces || header.piece_hash != expected.piece_hash)) {
    refuse(path, "its run cut the census into other pieces (another program version)", remedy::other_version);
  }
  const std::uint64_t table_entries = header.table_entries;
  if (table_entries > records.max_count()) refuse(path, "it is corrupt (more counts than any value can reach)");

  // Second pass: the state itself.
  checkpoint_progress progress;
  progress.seconds = std::bit_cast<double>(header.seconds);
  file_descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) refuse(path, std::strerror(errno), remedy::unreadable);
  word_reader in(file.get());
  std::uint64_t word = 0;
  const auto next = [&] {
    if (!in.get(word)) refuse(path, "it changed while being read", remedy::changing);
    return word;
  };
  for (std::size_t w = 0; w < header_words; ++w) next();
  // One byte a mark (0 or 1), count of them, eight to a word; the marks and how many are set.
  const auto read_marks = [&](std::uint64_t count, const char* corrupt_mark, std::uint64_t& set) {
    std::vector<std::uint8_t> marks;
    marks.reserve(count);
    set = 0;
    for (std::size_t w = 0; w < finished_words(count); ++w) {
      next();
      for (std::size_t b = 0; b < 8; ++b) {
        const std::uint64_t flag = (word >> (8 * b)) & 0xFF;
        const std::size_t index = w * 8 + b;
        if (flag > 1 || (index >= count && flag != 0)) refuse(path, corrupt_mark);
        if (index < count) marks.push_back(static_cast<std::uint8_t>(flag));
        set += flag;
      }
    }
    return marks;
  };
  // A census tally's bytes, padded with zeros to whole words; the tally of `shape_keys`' values.
  const auto read_census = [&](std::uint64_t byte_count, const char* bytes_after, const std::string& other_values,
                               const run_shape& shape_keys, bool keep) -> std::optional<census_tally> {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(census_words(byte_count) * 8);
    for (std::size_t w = 0; w < census_words(byte_count); ++w) {
      next();
      for (std::size_t b = 0; b < 8; ++b) bytes.push_back(static_cast<std::uint8_t>(word >> (8 * b)));
    }
    if (!std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(byte_count), bytes.end(),
                     [](std::uint8_t byte) { return byte == 0; })) {
      refuse(path, bytes_after);
    }
    bytes.resize(byte_count);
    if (!keep) return std::nullopt;
    std::optional<census_tally> tally;
    try {
      tally = census_tally::deserialize(bytes);
    } catch (const census_bytes_invalid& error) {
      refuse(path, "it is corrupt (" + std::string(error.what()) + ")");
    }
    // Intact bytes, but of another census than this run's keys: as corrupt as any other.
    const census_tally run_keys = census_tally::for_run(shape_keys);
    if (tally->format() != run_keys.format() || tally->key_first() != run_keys.key_first() ||
        tally->key_last() != run_keys.key_last()) {
      refuse(path, other_values);
    }
    return tally;
  };
  std::uint64_t finished = 0;
  progress.finished = read_marks(expected.slices, "it is corrupt (a bad slice mark)", finished);
  if (finished != header.finished_slices) refuse(path, "it is corrupt (its count of finished slices does not match)");
  progress.work.resize(expected.slices);
  for (std::uint64_t& work : progress.work) work = next();
  if (every_pair) {
    progress.outcomes.resize(expected.slices);
    for (slice_outcome& outcome : progress.outcomes) {
      outcome.pairs_visited = next();
      outcome.reduced_fractions = next();
      outcome.distinct_quotients = next();
    }
  }
  if (census) {
    progress.census = read_census(census_bytes, "it is corrupt (bytes after its census)",
                                  "it is corrupt (its census covers other values than the run's)", shape, true);
  }
  {
    std::uint64_t counted = 0;
    std::vector<std::uint8_t> marks = read_marks(header.census_pieces, "it is corrupt (a bad piece mark)", counted);
    if (counted != header.pieces_counted) refuse(path, "it is corrupt (its count of pieces counted does not match)");
    if (header.census_pieces != 0 && header.piece_census_bytes == 0) refuse(path, "it is corrupt (its pieces have no census)");
    progress.piece_census =
        read_census(header.piece_census_bytes, "it is corrupt (bytes after the census of its pieces)",
                    "it is corrupt (the census of its pieces covers other values than the run's)",
                    make_run_shape(shape.format, shape.limit, true, shape.rounding), pieces_kept);
    if (pieces_kept) {
      progress.pieces_counted = std::move(marks);
    }
  }
  for (std::uint64_t count = 1; count <= table_entries; ++count) {
    const std::uint64_t code = next();
    const std::uint32_t i = code_row(code);
    const std::uint32_t j = code_column(code);
    if (code != empty_entry && (i < 1 || j < 1 || i > shape.limit || j > shape.limit)) {
      refuse(path, "it is corrupt (a pair outside the bound)");
    }
    if (code != empty_entry) records.restore(count, code);
  }
  return progress;
}

}  // namespace collision::detail
