// Build step: makes the binary token-rank table from the cl100k_base ranks file,
// so the program maps its ranks in one call instead of parsing 100,256 lines.
//   vantu_make_rank_table <ranks file> <table file>
#include <cstdio>
#include <exception>
#include <string>

#include "common/file_reader.hpp"
#include "common/files.hpp"
#include "common/hashing.hpp"
#include "common/standard_streams.hpp"
#include "sessions/rank_table.hpp"

int main(int argc, char** argv) {
    vantu::common::open_closed_standard_streams();
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <ranks file> <table file>\n", argv[0]);
        return 2;
    }
    try {
        const auto ranks = vantu::common::read_file(argv[1], vantu::common::kStoreFileBytes);
        if (!ranks) throw std::runtime_error(std::string("cannot read ") + argv[1]);
        const std::string sha256 = vantu::common::sha256_hex(*ranks);
        if (sha256 != vantu::sessions::kCl100kRanksSha256) {
            throw std::runtime_error(std::string(argv[1]) + " is not the pinned ranks file (SHA-256 " + sha256 + ")");
        }
        vantu::sessions::RankTable::from_ranks_file(argv[1]).write_binary(argv[2], sha256);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "%s\n", failure.what());
        return 1;
    }
    return 0;
}
