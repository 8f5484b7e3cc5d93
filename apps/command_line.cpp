// Parsing the shared command line with CLI11, and wording its mistakes.
#include "command_line.hpp"

#include "run_files.hpp"
#include "test_seam.hpp"
#include "value_text.hpp"

#include <CLI/CLI.hpp>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace collision_app {
namespace {

constexpr unsigned max_threads = 1024;

// What the census costs, as the help says it (where the figures come from:
// docs/bench/2027-01-03-published-figures.md and docs/bench/2027-01-03-census.md).
constexpr std::string_view census_cost =
    "--histogram and --profile count every value's fractions apart from the walk, exactly, by Mobius inversion "
    "over lattice counts: about 9 CPU-seconds at N = 10^5, 40 at 10^6 and 250 at 2^24 (20 s on 15 threads, "
    "1.2 GB), after the record lines; with --no-lines the lines are not made at all. With "
    "--checkpoint a census stopped part way keeps the pieces it counted, and the resumed run counts only the "
    "others. With --every-pair the census "
    "comes from visiting every pair instead (some 23 CPU-hours at 2^24). --summary stays pruned: its figures are "
    "counted apart, in under a CPU-second more at any N.";

// The named formats as words: "binary32, bfloat16, ..., fp4-e2m1", from the format table.
std::string named_formats_listed() {
  std::string listed;
  for (const collision::number_format format : collision::all_formats) {
    if (!listed.empty()) listed += ", ";
    listed += collision::info(format).name;
  }
  return listed;
}

// What each option with a value takes, as the error lines say it. The largest bound comes from
// the format table: binary32's, the widest.
const std::string widest_limit_text = std::to_string(collision::info(collision::all_formats[0]).max_limit);
const std::string limit_takes = "--limit takes an integer from 1 to " + widest_limit_text +
                                " (at most the format's largest finite value: see --list-formats)";
constexpr std::string_view threads_takes = "--threads takes an integer from 1 to 1024";
const std::string format_takes = "--format takes " + named_formats_listed() +
                                 ", or eXmY: X exponent bits (2 to 8) and Y fraction bits (1 to 23), IEEE-style";
constexpr std::string_view rounding_takes =
    "--rounding takes nearest-even, nearest-away, toward-zero, upward, or downward (the same as toward-zero, "
    "every quotient being positive)";
constexpr std::string_view output_takes = "--output takes a file name, or - for standard output";
constexpr std::string_view histogram_takes = "--histogram takes a file name";
constexpr std::string_view profile_takes = "--profile takes a file name";
constexpr std::string_view checkpoint_takes = "--checkpoint takes a file name";
constexpr std::string_view value_takes = "--value takes a value of the format, decimal or hexadecimal";
constexpr std::string_view checkpoint_every_takes =
    "--checkpoint-every takes a whole number of seconds from 1 to 86400";

// The value a validator turned down, worded as this program's error lines read. It is kept here,
// because CLI11 would wrap its own words around a validator's.
struct rejected_value {
  std::string option;
  std::string value;
  std::string_view takes;
  std::string error_line;
};

// CLI11's `check` decides; this only words a rejection.
CLI::Validator worded(CLI::Validator check, std::string option, std::string rejection, std::string_view takes,
                      rejected_value& rejected) {
  return CLI::Validator(
      [check = std::move(check), option = std::move(option), rejection = std::move(rejection), takes,
       &rejected](std::string& value) {
        std::string verdict = check(value);
        if (!verdict.empty()) {
          rejected = {option, value, takes, option + " '" + value + "' " + rejection + ": " + std::string(takes)};
        }
        return verdict;
      },
      "");
}

// An integer option takes decimal digits alone, with an optional minus so that "-5" is told it is
// out of range. CLI11 by itself reads "010" as octal 8 and "0x10" as 16, which no user of a bound
// means; so leading zeros are dropped here and every other spelling is refused.
bool drop_leading_zeros_of_decimal(std::string& value) {
  const std::size_t digits_from = !value.empty() && value[0] == '-' ? 1 : 0;
  if (value.size() == digits_from || value.find_first_not_of("0123456789", digits_from) != std::string::npos) {
    return false;
  }
  const std::size_t first_kept = std::min(value.find_first_not_of('0', digits_from), value.size() - 1);
  value.erase(digits_from, first_kept - digits_from);
  return true;
}

// An integer option's rejection says whether the value was an integer at all.
CLI::Validator worded_range(std::uint32_t low, std::uint32_t high, std::string option, std::string_view takes,
                            rejected_value& rejected) {
  const CLI::Validator in_range = CLI::Range(low, high);
  return CLI::Validator(
      [in_range, option = std::move(option), takes, &rejected](std::string& value) {
        const std::string given = value;
        if (!drop_leading_zeros_of_decimal(value)) {
          rejected = {option, given, takes, option + " '" + given + "' is not an integer: " + std::string(takes)};
          return std::string("not a decimal integer");
        }
        std::string verdict = in_range(value);
        if (!verdict.empty()) {
          rejected = {option, given, takes, option + " " + given + " is out of range: " + std::string(takes)};
        }
        return verdict;
      },
      "");
}

// Wraps `text` at spaces into lines of at most `width` columns (a longer word stands alone); its
// own line breaks stay.
std::string wrapped(std::string_view text, std::size_t width) {
  if (const std::size_t line_end = text.find('\n'); line_end != std::string_view::npos) {
    return wrapped(text.substr(0, line_end), width) + "\n" + wrapped(text.substr(line_end + 1), width);
  }
  std::string out;
  std::size_t line_length = 0;
  while (!text.empty()) {
    const std::size_t end = text.find(' ');
    const std::string_view word = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (word.empty()) continue;
    if (line_length > 0 && line_length + 1 + word.size() > width) {
      out += '\n';
      line_length = 0;
    } else if (line_length > 0) {
      out += ' ';
      ++line_length;
    }
    out += word;
    line_length += word.size();
  }
  return out;
}

// The help, wrapped to 80 columns, or to the terminal's width when it is narrower.
class wrapping_formatter : public CLI::Formatter {
 public:
  wrapping_formatter() {
    constexpr std::size_t widest = 80;
    constexpr std::size_t narrowest = 40;
    winsize size{};
    width_ = widest;
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
      width_ = std::clamp<std::size_t>(size.ws_col, narrowest, widest);
    }
    column_width(std::min<std::size_t>(30, width_ / 2));
  }
  std::string make_description(const CLI::App* app) const override {
    return wrapped(app->get_description(), width_) + "\n";
  }
  std::string make_footer(const CLI::App* app) const override {
    return app->get_footer().empty() ? std::string() : wrapped(app->get_footer(), width_) + "\n";
  }
  std::string make_option_desc(const CLI::Option* option) const override {
    return wrapped(option->get_description(), width_ - get_column_width());
  }

 private:
  std::size_t width_;
};

// The long option nearest to a misspelled `name`: one it begins (--histo), or one a few edits
// away (--limt, --everypair). Empty when none is near enough to suggest.
std::string nearest_option(const CLI::App& app, const std::string& name) {
  const auto edits = [](const std::string& a, const std::string& b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
      std::size_t diagonal = row[0];
      row[0] = i;
      for (std::size_t j = 1; j <= b.size(); ++j) {
        const std::size_t above = row[j];
        row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
        diagonal = above;
      }
    }
    return row[b.size()];
  };
  constexpr std::size_t most_edits = 2;
  constexpr std::size_t shortest_prefix = 5;  // "--" and three letters
  std::string best;
  std::size_t best_edits = most_edits + 1;
  for (const CLI::Option* option : app.get_options()) {
    for (const std::string& long_name : option->get_lnames()) {
      const std::string candidate = "--" + long_name;
      const std::size_t distance =
          name.size() >= shortest_prefix && candidate.rfind(name, 0) == 0 ? 1 : edits(name, candidate);
      if (distance < best_edits) {
        best = candidate;
        best_edits = distance;
      }
    }
  }
  return best;
}

// The error line for what CLI11 left over: an unknown option, or an argument, which this program
// never takes (everything after "--" is one). Empty when only a bare "--" is left.
std::string leftover_error(const CLI::App& app, const std::vector<std::string>& leftover, std::string_view program) {
  if (leftover.front() == "--") {
    if (leftover.size() == 1) return {};
    return "unexpected argument '" + leftover[1] + "' after --: " + std::string(program) + " takes no arguments";
  }
  const std::string& token = leftover.front();
  if (token.size() > 1 && token[0] == '-') {
    // A long option written with one dash: "-limit" for "--limit".
    const std::string name = token.substr(0, token.find('='));
    if (name[1] != '-' && app.get_option_no_throw("-" + name) != nullptr) {
      return "unknown option " + name + ": did you mean -" + name + "?";
    }
    if (name[1] == '-') {
      if (const std::string near = nearest_option(app, name); !near.empty()) {
        return "unknown option " + name + ": did you mean " + near + "?";
      }
    }
    return "unknown option " + name + " (see --help)";
  }
  return "unexpected argument '" + token + "': " + std::string(program) + " takes no arguments (see --help)";
}

// The options as declared to CLI11, for the checks after parsing.
struct declared_options {
  CLI::Option* limit;
  CLI::Option* output;
  CLI::Option* histogram;
  CLI::Option* profile;
  CLI::Option* checkpoint;
  CLI::Option* checkpoint_every;
  CLI::Option* value;
  // Every option that takes a value, with what it takes as its error lines say it.
  std::vector<std::pair<CLI::Option*, std::string_view>> with_values;
  std::vector<const CLI::Option*> flags;
  std::string version;
};

// The text of --list-formats: a header, then one aligned line a format, the named ones first.
std::string format_list_text() {
  const auto padded = [](std::string text, std::size_t width) {
    if (text.size() < width) text.append(width - text.size(), ' ');
    return text + ' ';
  };
  const auto decimal = [](double value) {
    char digits[32];
    return std::string(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
  };
  std::string text = padded("# name", 9) + padded("X", 2) + padded("Y", 2) + padded("precision", 9) +
                     padded("smallest normal", 15) + padded("largest finite", 22) + padded("largest N", 9) +
                     "default N\n";
  for (int index = 0; index < collision::format_count; ++index) {
    const collision::format_info& f = collision::info(static_cast<collision::number_format>(index));
    text += padded(std::string(f.name), 9) + padded(std::to_string(f.exponent_bits), 2) +
            padded(std::to_string(f.fraction_bits), 2) + padded(std::to_string(f.precision), 9) +
            padded("2^" + std::to_string(f.min_exponent), 15) + padded(decimal(f.largest_finite), 22) +
            padded(std::to_string(f.max_limit), 9) + std::to_string(f.default_limit) + "\n";
  }
  return text;
}

// 1. Declaring: the options, their help, and where each value goes in `parsed`. A validator that
// turns a value down words it in `rejected`.
declared_options declare_options(CLI::App& app, command_line& parsed, rejected_value& rejected,
                                 std::string_view program) {
  app.footer(
      "Counts 1 and 2 are never printed: the first line is the first value to hold 3 fractions. In "
      "binary32 no bound below 4163 reaches it (bfloat16: 23, binary16: 53), so those bounds print "
      "nothing; so do formats too small for a value to hold 3 fractions at their bound (--summary says so).\n\n" +
      std::string(census_cost) +
      "\n\nExamples: --format fp8-e4m3 sweeps that format's whole range, N = 448, and its last line is "
      "\"6048 448 421\": 6048 fractions on 1.125. --format binary16 --limit 1000 --rounding toward-zero ends with "
      "\"487 1000 999\" (to nearest: \"362 999 997\"). --list-formats prints every format's parameters, a line "
      "each: fp8-e4m3  4  3  4  2^-6  448  448  448.");
  // Leftover tokens are reported after parsing in this program's words rather than CLI11's.
  app.allow_extras();

  const collision::format_info& first = collision::info(collision::all_formats[0]);
  // A name becomes the number of its format or direction, which CLI11 then reads into the option.
  const CLI::Validator known_format(
      [](std::string& value) {
        const std::optional<collision::number_format> format = collision::parse_format(value);
        if (!format) return std::string("no format");
        value = std::to_string(static_cast<int>(*format));
        return std::string();
      },
      "");
  const CLI::Validator known_rounding(
      [](std::string& value) {
        const std::optional<collision::rounding_direction> rounding = collision::parse_rounding(value);
        if (!rounding) return std::string("no rounding direction");
        value = std::to_string(static_cast<int>(*rounding));
        return std::string();
      },
      "");

  declared_options declared;
  // A repeated option is allowed through, and refused after parsing with a line of this program's own.
  declared.limit =
      app.add_option("--limit", parsed.options.limit,
                     "The bound N: an integer from 1 to " + widest_limit_text +
                         ", at most the format's largest finite value; default " +
                         std::to_string(first.default_limit) + " for binary32 (each format's: see --list-formats)")
          ->type_name("N")
          ->transform(worded_range(1, first.max_limit, "--limit", limit_takes, rejected))
          ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  CLI::Option* const format =
      app.add_option("--format", parsed.options.format,
                     "binary32 (default), bfloat16, binary16, tf32, fp8-e4m3, fp8-e5m2, fp6-e3m2, fp6-e2m3, "
                     "fp4-e2m1, or eXmY: X exponent bits (2 to 8), Y fraction bits (1 to 23), IEEE-style "
                     "(see --list-formats)")
          ->type_name("FORMAT")
          ->transform(worded(known_format, "--format", "is not a format", format_takes, rejected))
          ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  CLI::Option* const rounding =
      app.add_option("--rounding", parsed.options.rounding,
                     "How a quotient is rounded: nearest-even (default), nearest-away, toward-zero or upward; "
                     "downward is toward-zero, every quotient being positive")
          ->type_name("DIRECTION")
          ->transform(worded(known_rounding, "--rounding", "is not a rounding direction", rounding_takes, rejected))
          ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  CLI::Option* const threads =
      app.add_option("--threads", parsed.options.threads, "Threads: 1 to 1024; default the CPUs this process may use")
          ->type_name("T")
          ->transform(worded_range(1, max_threads, "--threads", threads_takes, rejected))
          ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  declared.output =
      app.add_option("--output", parsed.output_path,
                     "Write the record lines to FILE instead of standard output (- for standard output), "
                     "replacing FILE only when the run succeeds")
          ->type_name("FILE")
          ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  declared.histogram =
      app.add_option("--histogram", parsed.histogram_path,
                     "Write to FILE how many values hold each count of fractions")
          ->type_name("FILE")
          ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  declared.profile =
      app.add_option("--profile", parsed.profile_path,
                     "Write to FILE the fractions, values and highest count of each of 128 stretches per "
                     "binade")
          ->type_name("FILE")
          ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  declared.checkpoint =
      app.add_option("--checkpoint", parsed.options.checkpoint_file,
                     "Keep the state of the run in FILE, and resume from FILE when it exists")
          ->type_name("FILE")
          ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  declared.checkpoint_every =
      app.add_option("--checkpoint-every", parsed.options.checkpoint_every_seconds,
                     "Seconds between writes of the checkpoint file: 1 to 86400; default 60")
          ->type_name("SECONDS")
          ->transform(worded_range(1, 86400, "--checkpoint-every", checkpoint_every_takes, rejected))
          ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  declared.value =
      app.add_option("--value", parsed.value_text,
                     "Print the count of fractions on the value X of the format at the bound, and its first and last "
                     "fraction in walk order (X decimal or hexadecimal, e.g. 0x1.0000aap+0, or a fraction I/J for the value "
                     "it rounds to), in milliseconds; "
                     "takes only --limit, --format and --rounding")
          ->type_name("X")
          ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  declared.with_values = {{declared.value, value_takes},
                          {declared.limit, limit_takes},
                          {format, format_takes},
                          {rounding, rounding_takes},
                          {threads, threads_takes},
                          {declared.output, output_takes},
                          {declared.histogram, histogram_takes},
                          {declared.profile, profile_takes},
                          {declared.checkpoint, checkpoint_takes},
                          {declared.checkpoint_every, checkpoint_every_takes}};
  declared.flags = {
      app.add_flag("--every-pair", parsed.options.visit_every_pair,
                   "Visit every pair instead of pruning (same lines; slower)"),
      app.add_flag("--summary", parsed.summary,
                   "After the lines, write the figures of the run to standard error"),
      app.add_flag("--progress", parsed.progress,
                   "Show progress on standard error: one updating line on a terminal, else a line every 10 s"),
      app.add_flag("--list-formats", parsed.list_formats,
                   "List the formats, one a line: name, exponent and fraction bits, precision, smallest normal "
                   "and largest finite value, largest and default N; and exit"),
      app.add_flag("--no-lines", parsed.no_lines,
                   "Make no record lines: only the census of --histogram and --profile, counted apart"),
  };
  declared.version = std::string(program) + " " + COLLISION_SWEEP_VERSION + "\n";
  app.set_version_flag("--version", declared.version);
  app.formatter(std::make_shared<wrapping_formatter>());
  return declared;
}

// 2. Pre-scanning: a flag takes no value, though CLI11 would read --every-pair=no as off and
// --summary=0 too. Up to "--", after which everything is an argument, refused after parsing.
void refuse_flag_values(int argc, char** argv, const declared_options& declared) {
  for (int n = 1; n < argc; ++n) {
    const std::string_view argument = argv[n];
    if (argument == "--") break;
    const std::size_t equals = argument.find('=');
    if (argument.rfind("--", 0) != 0 || equals == std::string_view::npos) continue;
    const std::string name(argument.substr(0, equals));
    for (const CLI::Option* flag : declared.flags) {
      if (flag->check_name(name)) throw usage_error(name + " takes no value");
    }
    if (name == "--help" || name == "--version") throw usage_error(name + " takes no value");
  }
}

// 3. Parsing, with each of CLI11's errors worded as this program's error lines read; a leftover
// token or a repeated option is refused too. Returns the text to print for --help or --version,
// else nothing.
std::optional<std::string> parse_worded(CLI::App& app, int argc, char** argv, const declared_options& declared,
                                        const rejected_value& rejected, std::string_view program) {
  // --help and --version answer whatever else is on the line, even a mistake CLI11 finds first.
  const auto information_asked = [&]() -> std::optional<std::string> {
    for (int a = 1; a < argc; ++a) {
      const std::string_view argument = argv[a];
      if (argument == "--help" || argument == "-h") return app.help();
      if (argument == "--version") return declared.version;
    }
    return std::nullopt;
  };
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    return app.help();
  } catch (const CLI::CallForVersion&) {
    return declared.version;
  } catch (const CLI::ValidationError& error) {
    if (std::optional<std::string> information = information_asked()) return information;
    if (rejected.error_line.empty()) throw usage_error(error.what());
    // CLI11 takes the next argument as the value even when it is an option, as in --limit --threads 2.
    if (app.get_option_no_throw(rejected.value.substr(0, rejected.value.find('='))) != nullptr) {
      throw usage_error(rejected.option + " needs a value: " + std::string(rejected.takes));
    }
    throw usage_error(rejected.error_line);
  } catch (const CLI::ArgumentMismatch& error) {
    if (std::optional<std::string> information = information_asked()) return information;
    // A value option with nothing after it: it can only be the last argument.
    const std::string last = argc > 1 ? std::string(argv[argc - 1]) : std::string();
    for (const auto& [option, takes] : declared.with_values) {
      if (option->check_name(last.substr(0, last.find('=')))) {
        throw usage_error(last.substr(0, last.find('=')) + " needs a value: " + std::string(takes));
      }
    }
    throw usage_error(error.what());
  } catch (const CLI::ParseError& error) {
    if (std::optional<std::string> information = information_asked()) return information;
    std::string text = error.what();
    for (char& c : text) c = c == '\n' ? ' ' : c;
    throw usage_error(text);
  }
  if (const std::vector<std::string> leftover = app.remaining(); !leftover.empty()) {
    if (std::string line = leftover_error(app, leftover, program); !line.empty()) throw usage_error(line);
  }
  for (const auto& [option, takes] : declared.with_values) {
    if (option->count() > 1) {
      throw usage_error(option->get_name() + " is given " + std::to_string(option->count()) + " times: give it once");
    }
  }
  // Flags too: a repeat is as much a slip as that of an option with a value.
  for (const char* flag : {"--every-pair", "--summary", "--progress", "--list-formats", "--no-lines"}) {
    if (const CLI::Option* option = app.get_option_no_throw(flag); option != nullptr && option->count() > 1) {
      throw usage_error(std::string(flag) + " is given " + std::to_string(option->count()) + " times: give it once");
    }
  }
  return std::nullopt;
}

// --value and --no-lines each stand apart from options that make record lines: refuses those
// given with them.
void check_modes(const command_line& parsed, const declared_options& declared) {
  const auto given = [&](std::string_view name) {
    for (const auto& [option, takes] : declared.with_values) {
      if (option->check_name(std::string(name)) && option->count() > 0) return true;
    }
    for (const CLI::Option* flag : declared.flags) {
      if (flag->check_name(std::string(name)) && flag->count() > 0) return true;
    }
    return false;
  };
  if (given("--value")) {
    for (const std::string_view other : {"--threads", "--output", "--histogram", "--profile", "--checkpoint",
                                         "--checkpoint-every", "--every-pair", "--summary", "--progress", "--no-lines"}) {
      if (given(other)) {
        throw usage_error("--value answers for one value at once and takes only --limit, --format and --rounding, not " +
                          std::string(other));
      }
    }
  }
  if (parsed.no_lines) {
    if (!parsed.options.take_census) {
      throw usage_error("--no-lines needs --histogram FILE or --profile FILE: it makes only their census");
    }
    for (const std::string_view other : {"--output", "--every-pair", "--summary"}) {
      if (given(other)) {
        throw usage_error("--no-lines makes no record lines (only its census files), so it takes no " + std::string(other));
      }
    }
  }
}

// A file option followed by another option takes it as its file (`--output --summary` would
// write a file named --summary and lose the summary): a file name that is one of the options is
// refused, with the way to name such a file.
void refuse_options_as_file_names(const CLI::App& app, const command_line& parsed) {
  const std::pair<std::string_view, const std::string*> file_options[] = {
      {"--output", &parsed.output_path},
      {"--histogram", &parsed.histogram_path},
      {"--profile", &parsed.profile_path},
      {"--checkpoint", &parsed.options.checkpoint_file}};
  for (const auto& [option, value] : file_options) {
    const std::string name = value->substr(0, value->find('='));
    if (name.size() < 2 || name[0] != '-' || app.get_option_no_throw(name) == nullptr) continue;
    throw usage_error(std::string(option) + " takes a file name, and " + name + " is an option; for a file named " +
                      *value + ", write ./" + *value);
  }
}

// 4. Checking the options against each other, and settling what follows from them: the format's
// default bound, standard output for "-", and whether the run visits every pair.
void check_across_options(command_line& parsed, const declared_options& declared) {
  const collision::format_info& chosen = collision::info(parsed.options.format);
  if (declared.limit->count() == 0) {
    parsed.options.limit = chosen.default_limit;
  } else if (parsed.options.limit > chosen.max_limit) {
    throw usage_error("--limit " + std::to_string(parsed.options.limit) + " is out of range for " +
                      std::string(chosen.name) + ": --limit takes an integer from 1 to " +
                      std::to_string(chosen.max_limit) + " for " + std::string(chosen.name));
  }
  if (declared.output->count() > 0 && parsed.output_path.empty()) throw usage_error(std::string(output_takes));
  if (parsed.output_path == "-") parsed.output_path.clear();
  if (declared.histogram->count() > 0 && parsed.histogram_path.empty()) {
    throw usage_error(std::string(histogram_takes));
  }
  if (declared.profile->count() > 0 && parsed.profile_path.empty()) throw usage_error(std::string(profile_takes));
  // Each of these files is replaced as a whole, so two of them on one file lose the other's bytes.
  const std::pair<std::string_view, const std::string*> written_files[] = {
      {"--checkpoint", &parsed.options.checkpoint_file},
      {"--histogram", &parsed.histogram_path},
      {"--profile", &parsed.profile_path},
      {"--output", &parsed.output_path}};
  for (std::size_t a = 0; a < std::size(written_files); ++a) {
    for (std::size_t b = a + 1; b < std::size(written_files); ++b) {
      const std::string& first = *written_files[a].second;
      const std::string& second = *written_files[b].second;
      if (!first.empty() && !second.empty() && same_file(first, second)) {
        throw usage_error(std::string(written_files[a].first) + " and " + std::string(written_files[b].first) +
                          " name the same file: they take two files");
      }
    }
  }
  // The checkpoint's lock file goes as the run ends, and a file written there with it.
  if (!parsed.options.checkpoint_file.empty()) {
    const std::string lock = checkpoint_lock::path_for(parsed.options.checkpoint_file);
    for (const auto& [option, path] : written_files) {
      if (option != "--checkpoint" && !path->empty() && same_file(*path, lock)) {
        throw usage_error(std::string(option) + " names " + lock +
                          ", the lock file of --checkpoint: it takes another file");
      }
    }
  }
  // A run removes the temporary files that killed runs left beside each of its files: never one
  // that it writes itself.
  for (const auto& [option, path] : written_files) {
    for (const auto& [other_option, other_path] : written_files) {
      if (other_option != option && !path->empty() && !other_path->empty() && names_a_temporary_of(*path, *other_path)) {
        throw usage_error(std::string(option) + " " + *path + " has the name of a temporary file of " +
                          std::string(other_option) + " (" + *other_path + ".partial-XXXXXX): it takes another file");
      }
    }
  }
  if (declared.checkpoint->count() > 0 && parsed.options.checkpoint_file.empty()) {
    throw usage_error(std::string(checkpoint_takes));
  }
  if (declared.checkpoint_every->count() > 0 && parsed.options.checkpoint_file.empty()) {
    throw usage_error("--checkpoint-every needs --checkpoint FILE (see --help)");
  }
  parsed.options.take_census = !parsed.histogram_path.empty() || !parsed.profile_path.empty();
  check_modes(parsed, declared);
  // With every pair visited the census comes from the slices, and gives the summary's figures
  // too; otherwise both are counted apart, and the sweep stays pruned.
  parsed.options.make_lines = !parsed.no_lines;
  parsed.options.take_figures = parsed.summary;
  if (declared.value->count() > 0) {
    parsed.value_key = parse_value_text(parsed.value_text, parsed.options.format, parsed.options.rounding);
  }
}

}  // namespace

command_line parse_command_line(int argc, char** argv, std::string_view program) {
  CLI::App app("Counts how many reduced fractions i/j, 1 <= i, j <= N, round to the same value, and "
               "prints \"count i j\" each time a count sets a new record.",
               std::string(program));
  command_line parsed;
  rejected_value rejected;
  const declared_options declared = declare_options(app, parsed, rejected, program);
  refuse_flag_values(argc, argv, declared);
  if (std::optional<std::string> information = parse_worded(app, argc, argv, declared, rejected, program)) {
    parsed.information = std::move(information);
    return parsed;
  }
  if (parsed.list_formats) {
    parsed.information = format_list_text();
    return parsed;
  }
  refuse_options_as_file_names(app, parsed);
  check_across_options(parsed, declared);
  apply_test_seam();
  return parsed;
}

}  // namespace collision_app
