// collision_sweep._core: the sweep for Python, its lines and census handed over as NumPy arrays
// over the result's own memory; collision_sweep/__init__.py gives it its keywords.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "census_files.hpp"
#include "collision/run_memory.hpp"
#include "collision/sweep.hpp"
#include "command_line.hpp"
#include "replaced_file.hpp"
#include "run_files.hpp"
#include "run_report.hpp"
#include "run_watch.hpp"

namespace py = pybind11;

namespace {

constexpr const char* program = "collision_sweep";

// How often the calling thread, while a sweep runs, takes the GIL to look for a signal (Ctrl-C)
// and to call the progress callable: a stop is asked for within this time, and the threads stop
// within milliseconds of it.
constexpr auto poll_interval = std::chrono::milliseconds(50);

// The errno that a line ending in strerror's text names (as "cannot write FILE: No such file or
// directory" does), or 0.
int errno_named_by(const std::string& line) {
  constexpr int highest_errno = 133;
  for (int error = 1; error <= highest_errno; ++error) {
    const std::string text = std::string(": ") + std::strerror(error);
    if (line.size() >= text.size() && line.compare(line.size() - text.size(), text.size(), text) == 0) return error;
  }
  return 0;
}

// An OSError (or the subclass its errno selects, as FileNotFoundError) naming `path`.
[[noreturn]] void raise_file_error(const std::string& line, const std::string& path, int error = 0) {
  if (error == 0) error = errno_named_by(line);
  if (error == 0) error = EIO;
  PyErr_SetObject(PyExc_OSError, py::make_tuple(error, line, path).ptr());
  throw py::error_already_set();
}

// The run as Python holds it: the result, and what was asked for, so that the arrays can name
// the format and the bound. The arrays made from it keep it alive as their base.
struct python_run {
  collision_app::command_line parsed;
  collision::sweep_result result;
};

// A read-only array over `count` elements at `first`, `stride` bytes apart, owned by `owner`.
template <class T>
py::array_t<T> view(const void* first, std::size_t count, std::size_t stride, py::handle owner) {
  py::array_t<T> array({static_cast<py::ssize_t>(count)}, {static_cast<py::ssize_t>(stride)},
                       static_cast<const T*>(first), owner);
  array.attr("setflags")(py::arg("write") = false);
  return array;
}

// The numerators (or the denominators) of the record lines: a view of the table where it lies in
// one piece, as it does unless address space was short when it was made; else a copy.
py::array_t<std::uint32_t> pair_column(py::object self, bool numerators) {
  const collision::record_lines& lines = self.cast<const python_run&>().result.records;
  if (const std::optional<collision::record_pairs> pairs = lines.pairs_in_place(); pairs && !lines.empty()) {
    return view<std::uint32_t>(numerators ? pairs->numerators : pairs->denominators, pairs->size, pairs->stride_bytes,
                               self);
  }
  py::array_t<std::uint32_t> copy(static_cast<py::ssize_t>(lines.size()));
  for (std::size_t n = 0; n < lines.size(); ++n) {
    copy.mutable_data()[n] = numerators ? lines[n].numerator : lines[n].denominator;
  }
  return copy;
}

// The counts 3, 4, ...: one more than the line's index plus 2, so made on demand.
py::array counts(const python_run& run) {
  const std::size_t size = run.result.records.size();
  const std::uint64_t highest = size + 2;
  if (highest <= UINT32_MAX) {
    py::array_t<std::uint32_t> k(static_cast<py::ssize_t>(size));
    std::uint32_t* out = k.mutable_data();
    for (std::size_t n = 0; n < size; ++n) out[n] = static_cast<std::uint32_t>(n + 3);
    return k;
  }
  py::array_t<std::uint64_t> k(static_cast<py::ssize_t>(size));
  std::uint64_t* out = k.mutable_data();
  for (std::size_t n = 0; n < size; ++n) out[n] = n + 3;
  return k;
}

py::object summary(const python_run& run) {
  if (!run.result.figures) return py::none();
  const collision::sweep_figures& figures = *run.result.figures;
  const collision::sweep_options& options = run.parsed.options;
  const auto fraction = [](const collision::fraction& f) { return py::make_tuple(f.numerator, f.denominator); };
  py::dict d;
  d["format"] = std::string(collision::info(options.format).name);
  d["rounding"] = std::string(collision::rounding_name(options.rounding));
  d["limit"] = options.limit;
  d["pairs_visited"] = figures.pairs_visited;
  d["pairs"] = std::uint64_t{options.limit} * options.limit;
  d["reduced_fractions"] = figures.reduced_fractions;
  d["distinct_quotients"] = figures.distinct_quotients;
  d["highest_count"] = figures.highest_count;
  d["quotient"] = collision::key_value(figures.quotient_key, options.format);
  d["quotient_text"] = collision::decimal_text(figures.quotient_key, options.format);
  d["first_fraction"] = fraction(figures.first_fraction);
  d["last_fraction"] = fraction(figures.last_fraction);
  d["wall_time"] = run.result.seconds;
  return d;
}

const collision::value_census& census_of(const python_run& run) {
  if (!run.result.census) throw py::value_error("this run took no census: give census=True, histogram= or profile=");
  return *run.result.census;
}

py::dict histogram(py::object self) {
  const collision::value_census& census = census_of(self.cast<const python_run&>());
  const std::size_t size = census.histogram.size();
  const auto* first = census.histogram.data();
  py::dict d;
  d["k"] = view<std::uint64_t>(&first->count, size, sizeof(collision::count_frequency), self);
  d["values"] = view<std::uint64_t>(&first->values, size, sizeof(collision::count_frequency), self);
  return d;
}

py::dict profile(py::object self) {
  const python_run& run = self.cast<const python_run&>();
  const collision::value_census& census = census_of(run);
  const std::size_t size = census.profile.size();
  const auto* first = census.profile.data();
  constexpr std::size_t stride = sizeof(collision::stretch_figures);
  py::array_t<double> first_value(static_cast<py::ssize_t>(size));
  py::array_t<double> last_value(static_cast<py::ssize_t>(size));
  for (std::size_t n = 0; n < size; ++n) {
    first_value.mutable_data()[n] = collision::key_value(first[n].key_first, run.parsed.options.format);
    last_value.mutable_data()[n] = collision::key_value(first[n].key_last, run.parsed.options.format);
  }
  py::dict d;
  d["first"] = first_value;
  d["last"] = last_value;
  d["fractions"] = view<std::uint64_t>(&first->fractions, size, stride, self);
  d["values"] = view<std::uint64_t>(&first->values, size, stride, self);
  d["highest"] = view<std::uint64_t>(&first->highest_count, size, stride, self);
  return d;
}

// Which census file a line of census_files names ("cannot write FILE: ...").
const std::string& census_path_named(const collision_app::command_line& parsed, const std::string& line) {
  const bool profile = !parsed.profile_path.empty() && line.starts_with("cannot write " + parsed.profile_path + ": ");
  return profile ? parsed.profile_path : parsed.histogram_path;
}

// The files of a run that writes any: the checkpoint's lock, and the lines and census files,
// made before the sweep so that a name that cannot be written fails before it.
struct run_files : collision_app::held_run_files {
  void prepare(const collision_app::command_line& parsed) {
    const collision::sweep_options& options = parsed.options;
    if (!options.checkpoint_file.empty()) {
      std::string line;
      const auto taken = lock.take(options.checkpoint_file, line);
      if (taken == collision_app::checkpoint_lock::outcome::in_use) {
        raise_file_error(line, options.checkpoint_file, EWOULDBLOCK);
      }
      if (taken == collision_app::checkpoint_lock::outcome::failed) raise_file_error(line, options.checkpoint_file);
    }
    if (!parsed.output_path.empty()) {
      if (const std::string line = lines.open(parsed.output_path); !line.empty()) {
        raise_file_error(line, parsed.output_path);
      }
    }
    if (const std::string line = census.open(parsed.histogram_path, parsed.profile_path); !line.empty()) {
      raise_file_error(line, census_path_named(parsed, line));
    }
  }

  // After a complete run: the files written, then put in place, the lines last (as the command
  // line does, so that a census file that fails leaves the old lines file too).
  void write(const collision_app::command_line& parsed, const collision::sweep_result& result) {
    if (lines.is_open()) {
      if (const std::string line = collision_app::write_lines_file(result.records, lines); !line.empty()) {
        raise_file_error(line, parsed.output_path);
      }
    }
    if (result.census && (!parsed.histogram_path.empty() || !parsed.profile_path.empty())) {
      if (const std::string line = census.write(*result.census); !line.empty()) {
        raise_file_error(line, census_path_named(parsed, line));
      }
    }
    if (const std::string line = lines.put_in_place(); !line.empty()) raise_file_error(line, parsed.output_path);
  }
};

// Runs the sweep on a thread of its own while this one, holding the GIL only between waits,
// looks for Python's signals and calls `on_progress` with the share done. Any Python exception
// there (KeyboardInterrupt from Ctrl-C, or one the callable raises) stops the sweep, which saves
// its checkpoint first, and is raised once the threads have stopped.
collision::sweep_result run_watched(const collision::sweep_options& options, const py::object& on_progress) {
  collision::sweep_progress progress;
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::condition_variable finished_signal;
  bool finished = false;
  collision::sweep_result result;
  std::exception_ptr failure;
  std::optional<py::error_already_set> python_error;

  std::thread sweeper;
  {
    py::gil_scoped_release released;
    sweeper = std::thread([&] {
      try {
        result = collision::run_sweep(options, &progress, &stop);
      } catch (...) {
        failure = std::current_exception();
      }
      const std::lock_guard<std::mutex> lock(mutex);
      finished = true;
      finished_signal.notify_all();
    });
  }
  double share_told = -1;
  for (;;) {
    {
      py::gil_scoped_release released;
      std::unique_lock<std::mutex> lock(mutex);
      if (finished_signal.wait_for(lock, poll_interval, [&] { return finished; })) break;
    }
    if (python_error) continue;
    try {
      if (PyErr_CheckSignals() != 0) throw py::error_already_set();
      const double share = progress.fraction_done();
      if (!on_progress.is_none() && share != share_told) {
        on_progress(share);
        share_told = share;
      }
    } catch (py::error_already_set& error) {
      python_error.emplace(std::move(error));
      stop.store(true, std::memory_order_release);
    }
  }
  sweeper.join();
  if (python_error) {
    if (python_error->matches(PyExc_KeyboardInterrupt) && failure == nullptr) {
      const std::string saved = options.checkpoint_file.empty()
                                    ? "nothing saved (no checkpoint=)"
                                    : "state saved in " + options.checkpoint_file + "; the same call resumes it";
      const std::string note =
          std::string(program) + ": stopped at " + collision_app::stopped_at_text(result) + "; " + saved;
      const py::object value = python_error->value();
      if (py::hasattr(value, "add_note")) value.attr("add_note")(note);
    }
    throw std::move(*python_error);
  }
  if (failure) std::rethrow_exception(failure);
  if (!on_progress.is_none() && result.complete && share_told != 1.0) on_progress(1.0);
  return result;
}

// The command line of `arguments`, parsed as the program parses its own; a mistake is a
// ValueError with its line.
collision_app::command_line parsed_arguments(const std::vector<std::string>& arguments) {
  std::vector<std::string> words{program};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  try {
    return collision_app::parse_command_line(static_cast<int>(words.size()), argv.data(), program);
  } catch (const collision_app::usage_error& error) {
    throw py::value_error(error.what());
  }
}

// Parses the command line that collision_sweep/__init__.py builds from the keywords, runs the
// sweep, and writes the files asked for. Errors come out as Python's: a bad option as ValueError
// (the command line's words), a file as OSError naming it, memory as MemoryError with the command
// line's hint. `census`: take the census even with no census file named; `census_alone`: make no
// record lines, only that census (as --no-lines does for the files).
std::unique_ptr<python_run> sweep(const std::vector<std::string>& arguments, bool census, bool census_alone,
                                  py::object on_progress) {
  auto run = std::make_unique<python_run>();
  collision_app::command_line& parsed = run->parsed;
  parsed = parsed_arguments(arguments);
  if (census) parsed.options.take_census = true;
  if (census_alone) parsed.options.make_lines = false;
  run_files files;
  files.prepare(parsed);
  try {
    run->result = run_watched(parsed.options, on_progress);
  } catch (const collision::checkpoint_refused& error) {
    throw py::value_error(error.what());
  } catch (const std::bad_alloc&) {
    PyErr_SetString(PyExc_MemoryError, collision_app::out_of_memory_line(parsed, "out of memory").c_str());
    throw py::error_already_set();
  } catch (const std::invalid_argument& error) {
    throw py::value_error(error.what());
  } catch (const collision::memory_refused& refused) {
    // Refused before it started, in the command line's words as every other line here.
    PyErr_SetString(PyExc_MemoryError,
                    collision::memory_refused_line(refused, parsed.options.limit, "--limit").c_str());
    throw py::error_already_set();
  } catch (const collision::sweep_failure& error) {
    const std::string line = collision_app::failure_line(parsed, error.what());
    if (line.starts_with("cannot write the checkpoint")) raise_file_error(line, parsed.options.checkpoint_file);
    if (line != error.what()) {
      PyErr_SetString(PyExc_MemoryError, line.c_str());
      throw py::error_already_set();
    }
    throw std::runtime_error(line);
  }
  if (run->result.complete) files.write(parsed, run->result);
  // The lines are whole: they are returned, and the failure told as the command line tells it.
  if (!run->result.checkpoint_failure.empty()) {
    const std::string line = "the lines are complete, but the last save failed: " + run->result.checkpoint_failure;
    if (PyErr_WarnEx(PyExc_RuntimeWarning, line.c_str(), 1) != 0) throw py::error_already_set();
  }
  return run;
}

// The text --value takes for the number `number`: the exact hexadecimal of the format's value
// that it is, or whose shortest decimal (the one the program prints, decimal_text) reads as it,
// as 1.0000101 names binary32's 0x1.0000aap+0; else `as_given`, which the command line refuses
// with the values it lies between.
std::string value_text_of(double number, const std::string& as_given, collision::number_format format) {
  if (const std::optional<std::uint32_t> below = collision::key_at_or_below(number, format)) {
    for (const std::uint32_t key : {*below, *below + 1}) {
      const double value = collision::key_value(key, format);
      if (value > collision::info(format).largest_finite) break;
      if (value == number || std::strtod(collision::decimal_text(key, format).c_str(), nullptr) == number) {
        char hex[64];
        std::snprintf(hex, sizeof hex, "%a", value);
        return hex;
      }
    }
  }
  return as_given;
}

// The fractions on one value at the bound, as --value answers: `text` as the command line takes
// it, or `number` read as value_text_of says.
py::dict value(const std::vector<std::string>& arguments, const std::string& text, std::optional<double> number) {
  std::vector<std::string> words = arguments;
  if (number) {
    words.push_back("--value=" + value_text_of(*number, text, parsed_arguments(arguments).options.format));
  } else {
    words.push_back("--value=" + text);
  }
  const collision_app::command_line parsed = parsed_arguments(words);
  const collision::sweep_options& options = parsed.options;
  collision::value_fractions share{};
  try {
    py::gil_scoped_release released;
    share = collision::fractions_on_value(options.format, options.limit, *parsed.value_key, options.rounding);
  } catch (const std::invalid_argument& error) {
    throw py::value_error(error.what());
  }
  const auto fraction = [&](const collision::fraction& f) -> py::object {
    if (share.count == 0) return py::none();
    return py::make_tuple(f.numerator, f.denominator);
  };
  py::dict d;
  d["value"] = collision::key_value(share.key, options.format);
  d["text"] = collision::decimal_text(share.key, options.format);
  d["count"] = share.count;
  d["first"] = fraction(share.first);
  d["last"] = fraction(share.last);
  return d;
}

// Every format, in the order of --list-formats: the named ones, then those given by parameters.
py::list formats() {
  py::list table;
  for (int index = 0; index < collision::format_count; ++index) {
    const collision::format_info& info = collision::info(static_cast<collision::number_format>(index));
    py::dict row;
    row["name"] = std::string(info.name);
    row["exponent_bits"] = info.exponent_bits;
    row["fraction_bits"] = info.fraction_bits;
    row["precision"] = info.precision;
    row["min_exponent"] = info.min_exponent;
    row["max_exponent"] = info.max_exponent;
    row["largest_finite"] = info.largest_finite;
    row["infinities"] = info.infinities;
    row["max_limit"] = info.max_limit;
    row["default_limit"] = info.default_limit;
    table.append(row);
  }
  return table;
}

}  // namespace

PYBIND11_MODULE(_core, m) {
  m.doc() = "The sweep's C++ core; use the collision_sweep package, which gives it its keywords.";
  py::class_<python_run>(m, "Run", "A finished or stopped sweep: its record lines, figures and census.")
      .def_property_readonly("i", [](py::object self) { return pair_column(self, true); },
                             "The numerators of the record lines: a read-only uint32 view of the sweep's table")
      .def_property_readonly("j", [](py::object self) { return pair_column(self, false); },
                             "The denominators of the record lines: a read-only uint32 view of the sweep's table")
      .def_property_readonly("k", &counts,
                             "The counts of the record lines, 3, 4, 5, ...: uint32 (uint64 past 2^32), made on demand")
      .def_property_readonly("summary", &summary,
                             "The figures of the whole run as --summary gives them, a dict; None unless "
                             "summary=True or every_pair=True")
      .def("_histogram", &histogram)
      .def("_profile", &profile)
      .def_property_readonly("complete", [](const python_run& r) { return r.result.complete; },
                             "False when the run was stopped before every slice was swept")
      .def_property_readonly("slices", [](const python_run& r) { return r.result.slices; },
                             "The slices of the key space in the run's plan")
      .def_property_readonly("slices_finished", [](const python_run& r) { return r.result.slices_finished; },
                             "Of them, those swept to the end, in this run or before a resume")
      .def_property_readonly("slices_resumed", [](const python_run& r) { return r.result.slices_resumed; },
                             "Of them, those the checkpoint file marked finished when the run started")
      .def_property_readonly("checkpoint_failure", [](const python_run& r) { return r.result.checkpoint_failure; },
                             "Empty, or why the last save of the checkpoint failed (a RuntimeWarning said so): "
                             "the lines are complete, the file keeps an older state")
      .def_property_readonly("seconds", [](const python_run& r) { return r.result.seconds; },
                             "Time spent sweeping, summed over the runs a checkpoint file has seen")
      .def_property_readonly("limit", [](const python_run& r) { return r.parsed.options.limit; }, "The bound N")
      .def_property_readonly("format",
                             [](const python_run& r) { return std::string(collision::info(r.parsed.options.format).name); },
                             "The format's name")
      .def_property_readonly(
          "rounding", [](const python_run& r) { return std::string(collision::rounding_name(r.parsed.options.rounding)); },
          "The rounding direction's name")
      .def("__len__", [](const python_run& r) { return r.result.records.size(); }, "The record lines")
      .def("__repr__", [](const python_run& r) {
        return "<collision_sweep.Run " + std::string(collision::info(r.parsed.options.format).name) +
               " limit=" + std::to_string(r.parsed.options.limit) + ": " +
               (r.result.complete ? std::to_string(r.result.records.size()) + " record lines>" : std::string("stopped>"));
      });
  m.def("sweep", &sweep, py::arg("arguments"), py::arg("census"), py::arg("census_alone"), py::arg("on_progress"));
  m.def("value", &value, py::arg("arguments"), py::arg("text"), py::arg("number"));
  m.def("formats", &formats);
  m.def("usable_cpu_count", &collision::usable_cpu_count);
}
