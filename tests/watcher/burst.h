#pragma once

// Random operations of what users do to a tree: create, append, same-size
// rewrite, truncate, chmod, renames of files and directories, moves in and
// out of the tree, mkdir -p with files, rm -r, links, case-only renames.

#include <cctype>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace testutil {

namespace fs = std::filesystem;

class Burst {
public:
    Burst(const std::string& root, const std::string& outside, uint32_t seed)
        : FRoot(root), FOutside(outside), FRng(seed)
    {
    }

    // One random operation; those that meet a state they cannot work on
    // (a name already taken, a file where a directory is) do nothing.
    void Step()
    {
        std::error_code ec;
        const auto files = Existing(FRoot, false);
        const auto dirs = Existing(FRoot, true);
        switch (FRng() % 14) {
        case 0: Write(NewPath(), RandomText()); break;
        case 1: if (!files.empty()) Append(Pick(files)); break;
        case 2:  // same size, new content
            if (!files.empty()) {
                const fs::path f = Pick(files);
                Write(f, std::string(fs::file_size(f, ec), char('a' + FRng() % 26)));
            }
            break;
        case 3: if (!files.empty()) fs::resize_file(Pick(files), FRng() % 3, ec); break;
        case 4:
            if (!files.empty())
                fs::permissions(Pick(files), FRng() % 2 ? fs::perms(0444) : fs::perms(0644), ec);
            break;
        case 5: if (!files.empty()) fs::rename(Pick(files), NewPath(), ec); break;
        case 6: if (!dirs.empty()) fs::rename(Pick(dirs), NewPath(), ec); break;
        case 7:  // out of the tree
            if (!files.empty() || !dirs.empty()) {
                const fs::path p = FRng() % 2 && !dirs.empty() ? Pick(dirs) : files.empty() ? Pick(dirs) : Pick(files);
                fs::rename(p, FOutside / ("o" + std::to_string(FOut++)), ec);
            }
            break;
        case 8:  // into the tree, with whatever it holds
            if (const auto out = Existing(FOutside, FRng() % 2 == 0); !out.empty())
                fs::rename(Pick(out), NewPath(), ec);
            break;
        case 9: {  // mkdir -p with files
            const fs::path d = NewPath() / Name() / Name();
            fs::create_directories(d, ec);
            for (int i = 0, n = 1 + int(FRng() % 3); i < n; ++i)
                Write(d / Name(), RandomText());
            break;
        }
        case 10: if (!dirs.empty()) fs::remove_all(Pick(dirs), ec); break;
        case 11: fs::create_symlink(FRng() % 2 && !files.empty() ? Pick(files) : fs::path("nowhere"), NewPath(), ec); break;
        case 12:  // a case-only rename
            if (!files.empty()) {
                const fs::path f = Pick(files);
                std::string name = f.filename().string();
                for (char& c : name)
                    c = std::isupper(static_cast<unsigned char>(c)) ? char(std::tolower(c)) : char(std::toupper(c));
                fs::rename(f, f.parent_path() / name, ec);
            }
            break;
        case 13: if (!files.empty()) fs::remove(Pick(files), ec); break;
        }
    }

private:
    std::vector<fs::path> Existing(const fs::path& under, bool wantDirs) const
    {
        std::vector<fs::path> out;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(under, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            if (it->is_symlink(ec))
                continue;
            if (it->is_directory(ec) == wantDirs)
                out.push_back(it->path());
        }
        return out;
    }
    const fs::path& Pick(const std::vector<fs::path>& from) { return from[FRng() % from.size()]; }
    std::string Name()
    {
        static const char* parts[] = {"a", "B", "c", "Dd", "e.txt", "|", " ", "\xC3\xA9"};
        return std::string(parts[FRng() % std::size(parts)]) + std::to_string(FRng() % 5);
    }
    // A name under an existing directory of the tree (or the root).
    fs::path NewPath()
    {
        auto dirs = Existing(FRoot, true);
        dirs.push_back(FRoot);
        return Pick(dirs) / Name();
    }
    std::string RandomText() { return std::string(FRng() % 6, char('a' + FRng() % 26)); }
    static void Write(const fs::path& p, const std::string& text)
    {
        std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    }
    static void Append(const fs::path& p) { std::ofstream(p, std::ios::binary | std::ios::app) << "+"; }

    fs::path FRoot, FOutside;
    std::mt19937 FRng;
    int FOut = 0;
};


}  // namespace testutil
