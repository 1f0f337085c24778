/*
 * Pipes pixels to ImageMagick's convert as an in-memory PPM, which Save has it write out as a PNG.
 */
#include "image.h"

#include <filesystem>

#include "process.h"

namespace host {

void Image::Save(const std::string& pngPath) const {
  // The raw pixels follow this text header directly; 255 is the highest sample value, one byte
  // each.
  std::string ppm = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  ppm.append(reinterpret_cast<const char*>(rgb.data()), rgb.size());
  RunConvert({"ppm:-", "png:" + pngPath}, ppm);
}

std::string ConvertProgram() {
  return std::filesystem::exists("/usr/bin/convert") ? "/usr/bin/convert" : "convert";
}

bool RunConvert(const std::vector<std::string>& args, std::string_view input) {
  std::vector<std::string> argv{ConvertProgram()};
  argv.insert(argv.end(), args.begin(), args.end());
  return Run(argv, {}, input);
}

}  // namespace host
