// Writes the manual page and the shell completions of the mosset command from
// its verb table and each verb's option declarations, so that they name
// exactly the verbs and options the command parses.
//
// Usage: mosset_manual MODULE OUTDIR  (writes mosset.1, mosset.bash, _mosset)
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "verb.h"

namespace {

namespace fs = std::filesystem;
using mosset::cli::Runtime;
using mosset::cli::Verb;

// One declared option as Recorder::add builds it; the writers of the three output files work from
// these fields and never see the verb itself.
struct Option {
  std::vector<std::string> names;  // "-o", "--output"
  std::string value;               // "FILE"; empty for a flag
  std::string description;
  // True when the first name has no leading dash. The manual then prints no separate value, and
  // both completions leave the option out, since its name is not a word to type.
  bool positional = false;
};

// Records what a verb declares.
class Recorder final : public mosset::cli::VerbOptions {
 public:
  // Kept in declaration order, which is also the order in all three outputs; main moves the list
  // out once the verb has declared.
  std::vector<Option> options;
  // The reference to the verb's field is left unnamed and untouched, here and in the other
  // overrides: recording needs the names and texts, not a place to store a value.
  void text(const std::string& names, std::optional<std::string>&, const std::string& type,
            const std::string& description) override {
    add(names, type, description);
  }
  void switchText(const std::string& names, std::optional<std::string>&, const std::string& type,
                  const std::string& description) override {
    add(names, type, description);
  }
  void requiredText(const std::string& names, std::optional<std::string>&, const std::string& type,
                    const std::string& description) override {
    add(names, type, description);
  }
  void flag(const std::string& names, bool&, const std::string& description) override {
    add(names, "", description);
  }

 private:
  void add(const std::string& names, const std::string& type, const std::string& description) {
    Option option;
    std::stringstream list(names);
    // Splits at commas and trims nothing: "-o,--output" gives "-o" and "--output", while a blank
    // after the comma would become part of the second name.
    for (std::string name; std::getline(list, name, ',');) option.names.push_back(name);
    // The emptiness test must come first: an empty names string yields no name at all, and
    // names[0] would not exist.
    option.positional = !option.names.empty() && !option.names[0].starts_with('-');
    option.value = type;
    option.description = description;
    options.push_back(std::move(option));
  }
};

// Text for roff: a leading dot or quote escaped, backslashes doubled.
std::string Roff(std::string_view text) {
  std::string out;
  bool lineStart = true;
  for (const char c : text) {
    // roff reads a line that starts with a dot or an apostrophe as a request; the zero-width \& in
    // front makes it plain text. This also covers later lines of the text, because lineStart is
    // set again after each newline.
    if (lineStart && (c == '.' || c == '\'')) out += "\\&";
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else if (c == '\n') {
      out += "\n.br\n";
    } else {
      out += c;
    }
    lineStart = c == '\n';
  }
  return out;
}

// Owns copies of the verb's texts, since the verb objects in main are gone by the time the writers
// run.
struct VerbEntry {
  std::string name, summary, usage;
  std::vector<Option> options;
};

// The fixed text is already roff, with its escapes written by hand, and goes out as it stands; the
// texts from the verb table pass through Roff. Sending the fixed text through Roff as well would
// print its macros as words.
std::string Manual(const std::vector<VerbEntry>& verbs) {
  std::ostringstream page;
  page << ".TH MOSSET 1 \"\" \"mosset " << MOSSET_VERSION << "\" \"User Commands\"\n"
       << ".SH NAME\nmosset \\- render cellular patterns with the Mosset effect module\n"
       << ".SH SYNOPSIS\n.B mosset\n[\\fB\\-\\-module\\fR \\fIPATH\\fR] \\fIVERB\\fR "
          "[\\fIoptions\\fR]\n.br\n.B mosset help\n[\\fIVERB\\fR]\n.br\n.B mosset "
          "\\-\\-version\n"
       << ".SH DESCRIPTION\n"
          "Mosset is an effect module that fills a layer with a cellular pattern of twelve "
          "kinds. The mosset command loads it into a stand-in host and renders frames to PNG "
          "files or videos, shows what the module registers, serves a live preview, prints "
          "render farm jobs and prints the command lines with which ffmpeg, melt and "
          "gst-launch-1.0 write the same frames through the frei0r plugins. Parameter "
          "defaults, ranges and choices are the loaded module's; \\fBmosset params\\fR lists "
          "them.\n"
       << ".SH VERBS\n";
  for (const VerbEntry& verb : verbs) {
    // The full stop after the summary is added here, so a verb's summary must not bring its own.
    page << ".SS " << Roff(verb.name) << "\n"
         << Roff(verb.summary) << ".\n.PP\n.B " << Roff(verb.usage) << "\n";
    for (const Option& option : verb.options) {
      // .TP takes the next line as the tag, so the names and the value go on one line before the
      // description: "-o,--output" with the value FILE.png shows as -o, --output FILE.png.
      page << ".TP\n";
      std::string names;
      for (const std::string& name : option.names) {
        names += (names.empty() ? "" : ", ") + std::string("\\fB") + Roff(name) + "\\fR";
      }
      page << names;
      if (!option.value.empty() && !option.positional)
        page << " \\fI" << Roff(option.value) << "\\fR";
      page << "\n" << Roff(option.description) << "\n";
    }
  }
  page
      << ".SH EXAMPLES\n"
         ".nf\n"
         "mosset render \\-\\-pattern crystals\\-hq \\-\\-size 90 \\-o cells.png\n"
         "mosset render \\-\\-loop 120 \\-\\-fps 30 \\-o loop.mp4\n"
         "mosset render \\-\\-input photo.jpg \\-\\-pattern crystallize \\-o mosaic.png\n"
         "mosset render \\-\\-frames 0\\-239 \\-\\-evolution\\-speed 45 \\-o shots/cells_####.png\n"
         "mosset command ffmpeg \\-\\-width 1080 \\-\\-height 1920 \\-o tall.png\n"
         "mosset preview\n"
         "mosset params\n"
         ".fi\n"
      << ".SH EXIT STATUS\n"
         ".TP\n0\nsuccess\n"
         ".TP\n1\na render or I/O failure (a failed write to standard output too)\n"
         ".TP\n2\nbad usage: an unknown verb or option, a value outside its range\n"
         ".TP\n129, 130, 143\nstopped by SIGHUP, Ctrl\\-C (SIGINT) or SIGTERM after the frame in "
         "progress; a partial video is removed\n"
      << ".SH ENVIRONMENT\n"
         ".TP\n.B MOSSET_MODULE\nthe effect module to load, for the command and every front "
         "end (default: libmosset.so beside the program, else the installed one)\n"
         ".TP\n.B FREI0R_PATH\nwhere ffmpeg, melt and GStreamer look for the frei0r plugins "
         "mosset.so and mosset_fx.so\n"
         ".TP\n.B GEGL_PATH\nwhere GEGL (the gegl command, GIMP) looks for the mosset:pattern "
         "and mosset:filter operations\n"
         ".TP\n.B MOSSET_FREI0R_TIME_UNIT\nseconds or milliseconds: the frei0r plugins' time "
         "unit when the host cannot be told from its libraries\n"
      << ".SH FILES\n"
         ".TP\n.I /usr/lib/x86_64\\-linux\\-gnu/mosset/libmosset.so\nthe effect module\n"
         ".TP\n.I /usr/lib/frei0r\\-1/mosset.so, mosset_fx.so\nthe frei0r plugins\n"
         ".TP\n.I /usr/share/kdenlive/, /usr/share/shotcut/qml/filters/mosset_fx/\nthe "
         "Kdenlive and Shotcut descriptions\n"
         ".TP\n.I /usr/share/mosset/presets/\nthe shipped presets (\\fBmosset presets\\fR)\n"
      << ".SH SEE ALSO\n"
         ".BR ffmpeg (1),\n.BR melt (1),\n.BR gst\\-launch\\-1.0 (1),\n.BR gegl (1),\n"
         ".BR kdenlive (1),\n.BR shotcut (1)\n";
  return page.str();
}

// Joins without quoting. The results land inside single quotes in the scripts, so a word must hold
// neither a blank nor a single quote.
std::string Words(const std::vector<std::string>& words) {
  std::string joined;
  for (const std::string& word : words) joined += (joined.empty() ? "" : " ") + word;
  return joined;
}

std::string Bash(const std::vector<VerbEntry>& verbs) {
  // help is not taken from the verb table, so it is added by hand, here and in Zsh.
  std::vector<std::string> names = {"help"};
  for (const VerbEntry& verb : verbs) names.push_back(verb.name);
  std::ostringstream script;
  // The loop looks for the verb among the words before the cursor and skips --module together with
  // its value: in "mosset --module x.so render -" it finds render. With no verb yet, the global
  // options and the verb names are offered.
  script << "# bash completion for mosset, written from its verb and option tables\n"
            "_mosset() {\n"
            "  local cur=${COMP_WORDS[COMP_CWORD]} verb= i\n"
            "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
            "    case ${COMP_WORDS[i]} in\n"
            "      --module) ((i++)) ;;\n"
            "      -*) ;;\n"
            "      *) verb=${COMP_WORDS[i]}; break ;;\n"
            "    esac\n"
            "  done\n"
            "  local words\n"
            "  case $verb in\n"
            "    '') words='--module --version --help "
         << Words(names) << "' ;;\n"
         << "    help) words='" << Words(names) << "' ;;\n";
  for (const VerbEntry& verb : verbs) {
    std::vector<std::string> options = {"--help"};
    for (const Option& option : verb.options) {
      for (const std::string& name : option.names) {
        if (!option.positional) options.push_back(name);
      }
    }
    script << "    " << verb.name << ") words='" << Words(options) << "' ;;\n";
  }
  // The previous word is tested after the verb's words are chosen, and a match returns file names
  // instead. This list is fixed text, so a new option that takes a file needs its name added here
  // to complete files.
  script << "  esac\n"
            "  case ${COMP_WORDS[COMP_CWORD-1]} in\n"
            "    -o|--output|--input|--preset|--save-preset|--module)\n"
            "      COMPREPLY=($(compgen -f -- \"$cur\")); return ;;\n"
            "  esac\n"
            "  COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n"
            "}\n"
            "complete -F _mosset mosset\n";
  return script.str();
}

// zsh's _arguments words of an option: "--size[cell size]:X:".
std::string ZshArguments(const Option& option) {
  std::string description;
  // Keeps the first line of the description and drops the characters that could end the bracketed
  // text, the single-quoted word or a field of the _arguments spec.
  for (const char c : option.description.substr(0, option.description.find('\n'))) {
    if (c == '[' || c == ']' || c == '\'' || c == ':' || c == '\\') continue;
    description += c;
  }
  std::string words;
  const std::string value = option.value.empty() ? "" : ":" + option.value + ":_files";
  if (option.names.size() > 1) {
    // The parenthesised list makes the names exclude one another, so once -o is given zsh no
    // longer offers --output. Each name gets a quoted word of its own: '(-o --output)-o[...]' and
    // '(-o --output)--output[...]'.
    std::string group = "(" + Words(option.names) + ")";
    for (const std::string& name : option.names) {
      words += (words.empty() ? "" : " ") + std::string("'") + group + name + "[" + description +
               "]" + value + "'";
    }
    return words;
  }
  return "'" + option.names[0] + "[" + description + "]" + value + "'";
}

std::string Zsh(const std::vector<VerbEntry>& verbs) {
  std::ostringstream script;
  script << "#compdef mosset\n# zsh completion for mosset, written from its verb and option "
            "tables\n"
            "_mosset() {\n"
            "  local -a verbs\n"
            "  verbs=(\n"
            "    'help:show the help of the command or of a verb'\n";
  for (const VerbEntry& verb : verbs) {
    std::string summary;
    for (const char c : verb.summary) {
      // _describe splits the name from the description at a colon, and a single quote would end
      // the shell string, so both are left out.
      if (c != '\'' && c != ':') summary += c;
    }
    script << "    '" << verb.name << ":" << summary << "'\n";
  }
  // zsh counts words from 1, so word 1 is mosset and word 2 the verb. While the cursor is on word
  // 2 the verbs are offered, and after that the options of the verb found there.
  script << "  )\n"
            "  if (( CURRENT == 2 )); then\n"
            "    _describe 'verb' verbs\n"
            "    return\n"
            "  fi\n"
            "  case ${words[2]} in\n"
            "    help) _describe 'verb' verbs ;;\n";
  for (const VerbEntry& verb : verbs) {
    script << "    " << verb.name << ") _arguments '--help[show the help]'";
    for (const Option& option : verb.options) {
      // The backslash and newline go before each option, not after it, so the _arguments command
      // stays in one piece and ends without a dangling continuation.
      if (!option.positional) script << " \\\n        " << ZshArguments(option);
    }
    script << " ;;\n";
  }
  script << "  esac\n"
            "}\n"
            "_mosset \"$@\"\n";
  return script.str();
}

bool Write(const fs::path& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary);
  file << text;
  // The flush pushes the buffered text out before the state is tested, so a full disk shows up
  // here. A file that could not be opened also gives false, since its stream stays failed.
  return static_cast<bool>(file.flush());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: mosset_manual MODULE OUTDIR\n";
    return 2;
  }
  // Declared outside the try block because the option declarations below still need the loaded
  // module.
  std::unique_ptr<Runtime> runtime;
  try {
    mosset::host::RuntimeOptions options;
    options.modulePath = argv[1];
    runtime = std::make_unique<Runtime>(options);
  } catch (const std::exception& error) {
    std::cerr << "mosset_manual: " << error.what() << "\n";
    return 1;
  }
  std::vector<VerbEntry> verbs;
  for (const auto& verb : mosset::cli::MakeVerbs()) {
    Recorder recorder;
    verb->declare(recorder, runtime.get());
    const mosset::cli::VerbInfo info = verb->info();
    verbs.push_back({std::string(info.name), std::string(info.summary), std::string(info.usage),
                     std::move(recorder.options)});
  }
  const fs::path out = argv[2];
  std::error_code error;
  // The error is not looked at: if the folder is missing afterwards, the first Write fails and is
  // reported.
  fs::create_directories(out, error);
  // Stops at the first file that fails; the ones written before it stay.
  if (!Write(out / "mosset.1", Manual(verbs)) || !Write(out / "mosset.bash", Bash(verbs)) ||
      !Write(out / "_mosset", Zsh(verbs))) {
    std::cerr << "mosset_manual: cannot write into " << out << "\n";
    return 1;
  }
  return 0;
}
