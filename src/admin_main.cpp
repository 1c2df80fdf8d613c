// The operators' program: maintenance commands on the server's database and files.

#include <iostream>
#include <string_view>
#include <vector>

#include "admin/commands.h"

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  const int status = murvale::admin::Main(args, std::cout, std::cerr);
  std::cout.flush();
  return status;
}
