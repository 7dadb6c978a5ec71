// Writes the C++ source of the enciphered stored-strings table from our settings
// files: make_protected_table <strings.json> <system_prompt.txt> <out.cpp>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "common/file_reader.hpp"
#include "common/json.hpp"
#include "common/version.hpp"
#include "engine/protected_cipher.hpp"

namespace {

std::string read_all(const char* path) {
    std::optional<std::string> text = vantu::common::read_file(path, vantu::common::kSettingsFileBytes);
    if (!text) throw std::runtime_error(std::string("cannot read ") + path);
    return std::move(*text);
}

// Base64 needs no escaping; long texts are cut into adjacent literals.
std::string literal(const std::string& base64) {
    std::string out;
    for (std::size_t i = 0; i < base64.size() || i == 0; i += 100) {
        if (i) out += "\n        ";
        out += '"';
        out.append(base64, i, 100);
        out += '"';
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: make_protected_table <strings.json> <system_prompt.txt> <out.cpp>\n";
        return 2;
    }
    try {
        const auto strings = vantu::Json::parse(read_all(argv[1]));
        if (!strings.is_object()) throw std::runtime_error("the strings file must hold a JSON object");
        const std::string prompt = read_all(argv[2]);
        const std::string version = vantu::kVersion;

        std::ostringstream out;
        out << "// Generated at build time from the stored-strings settings; do not edit.\n"
            << "#include \"engine/protected.hpp\"\n\n"
            << "namespace vantu::engine::detail {\n\n"
            << "const EncodedTable* generated_table() {\n"
            << "    static const EncodedTable table{\n"
            << "        std::map<std::string, std::string>{\n";
        for (const auto& [key, value] : strings.items()) {
            if (key.empty() || key.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") != std::string::npos) {
                throw std::runtime_error("key '" + key + "' is not a lower-case name");
            }
            if (!value.is_string()) throw std::runtime_error("value of '" + key + "' is not text");
            out << "            {\"" << key << "\",\n             "
                << literal(vantu::engine::cipher::encode_string(value.get<std::string>(), version)) << "},\n";
        }
        out << "        },\n"
            << "        std::string(" << literal(vantu::engine::cipher::encode_string(prompt, version)) << ")};\n"
            << "    return &table;\n"
            << "}\n\n"
            << "}  // namespace vantu::engine::detail\n";

        std::ofstream file(argv[3], std::ios::binary | std::ios::trunc);
        file << out.str();
        if (!file) throw std::runtime_error(std::string("cannot write ") + argv[3]);
    } catch (const std::exception& e) {
        std::cerr << "make_protected_table: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
