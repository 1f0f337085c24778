/*
 * Turns fixture requests into ImageMagick convert commands and moves picture bytes in and out of a
 * test's folder. The folder's convert-based writers all end in Convert, which runs the command
 * through a shell and then reads the output back. A failed command is recorded as a test failure
 * but does not stop the call, so the caller still gets whatever the output file holds, or no bytes
 * when there is none.
 */
#include "support/pictures.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include "host/process.h"

namespace testsupport {

namespace {

// Runs convert on the input `from` (when given) with `args` (shell words) and the output `to`
// after them. The program and the files come in as the shell's positional parameters, so that
// none of them needs quoting.
void convertWords(const std::string& from, const std::string& args, const std::string& to) {
  // After sh -c and the script, the first argument is $0 and the next ones $1 and $2: here the
  // program, the output and the input. Only args is pasted into the script, so only it is split
  // and unquoted by the shell. With exec, convert replaces the shell.
  std::string script = "exec \"$0\" ";
  // The input is passed even when empty, but named in the script only when there is one; otherwise
  // convert would get an empty word as a file name.
  if (!from.empty()) script += "\"$2\" ";
  script += args;
  script += " \"$1\"";
  if (host::Run({"/bin/sh", "-c", script, host::ConvertProgram(), to, from})) return;
  ADD_FAILURE() << "convert " << from << " " << args << " " << to;
}

}  // namespace

bool MakeQuadrants(const std::string& path, int width, int height) {
  const std::string half = std::to_string(width / 2) + "x" + std::to_string(height / 2);
  // The parentheses build the lower row as a separate list, so that its +append does not join the
  // upper row too; the final -append stacks the two rows.
  return RunConvert({"-size", half, "xc:#ff0000", "xc:#00ff00", "+append", "(", "-size", half,
                     "xc:#0000ff", "xc:#ffff00", "+append", ")", "-append", "-quality", "95",
                     path});
}

bool MakeSolid(const std::string& path, int width, int height, const std::string& colour) {
  return RunConvert({"-size", std::to_string(width) + "x" + std::to_string(height), "xc:" + colour,
                     "-quality", "95", path});
}

bool ImageMagickAvailable() {
  return RunConvert({"-version"});
}

Bytes PictureFolder::Write(const std::string& args, const std::string& name,
                           const std::string& format) {
  return Convert({}, args, name, format);
}

Bytes PictureFolder::Convert(const std::string& from, const std::string& args,
                             const std::string& name, const std::string& format) {
  const std::string out = file(name);
  // An empty input must stay empty, as convertWords tests for that, rather than become a path in
  // the folder. A format goes before the whole output path, as in "ppm:" and the path.
  convertWords(from.empty() ? from : file(from), args, format.empty() ? out : format + ":" + out);
  return Read(name);
}

Bytes PictureFolder::WriteOnce(const std::string& args, const std::string& name) {
  if (std::filesystem::exists(file(name))) return Read(name);
  return Write(args, name);
}

Bytes PictureFolder::Rgba(const std::string& name) {
  // The result is left in the folder under the longer name, "a.gif.rgba" for "a.gif". It is raw
  // samples without a header, so the depth has to be fixed for a pixel to take four bytes.
  return Convert(name + "[0]", "-depth 8", name + ".rgba", "rgba");
}

std::string PictureFolder::Put(const std::string& name, const Bytes& bytes) {
  const std::string path = file(name);
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return path;
}

Bytes PictureFolder::Read(const std::string& name) const {
  std::ifstream in(file(name), std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

}  // namespace testsupport
