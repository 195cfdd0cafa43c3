// The program a test update installs and starts: it writes its arguments, one
// a line, into the file its first argument names.

#include <fstream>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::ofstream marker(argv[1], std::ios::binary | std::ios::trunc);
  for (int i = 1; i < argc; ++i) marker << argv[i] << '\n';
  return marker ? 0 : 1;
}
