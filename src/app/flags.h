#pragma once

#include <span>
#include <string>
#include <string_view>

namespace murvale::app {

// What the command line asks for. With kExit the process should end at once with exitStatus
// (0 after a help request, 2 after a usage error); with kRun it goes on, and `seed` tells
// whether to fill the database with development data first.
struct FlagsOutcome {
  enum class Action { kRun, kExit };
  Action action = Action::kRun;
  bool seed = false;
  int exitStatus = 0;
  std::string output;  // exactly what belongs on standard error
};

// Parses the arguments after the program name. They are read in order as "-name", "--name",
// "-name=value" or "--name=value"; the first argument that is shorter than two bytes or does
// not start with "-" ends the flags, and so does "--" (which is consumed). The one flag is the
// boolean "seed" (no value, or 1 t T TRUE true True, or 0 f F FALSE false False; the last one
// given wins). "-h" and "-help" print the usage; an unknown flag, a bad value or bad flag syntax
// prints a one-line error and the usage. `program` is used as given in the usage text.
FlagsOutcome ParseFlags(std::string_view program, std::span<const std::string_view> args);

// ParseFlags over main's arguments (argv[0] is the program name); writes the output to standard
// error before returning. The caller ends the process when the action is kExit.
FlagsOutcome ParseCommandLine(int argc, const char* const* argv);

}  // namespace murvale::app
