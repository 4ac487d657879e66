#pragma once
// File handling of the durable store: where a page-given store name may
// point, and how a store file is read and replaced.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corlune::shell::facilities {

// "<strerror> (os error <errno>)": the form every OS failure takes in our
// error texts.
std::string os_error_text(int err);

// Resolves a page-given store name inside `data_dir`. The name comes from
// page code, so it may not choose where it lands: absolute names, `..`
// segments, NUL bytes, names without a file part and names that a symbolic
// link would carry out of the folder are refused. On refusal `error` holds
// the text for the page and the result is empty.
std::optional<std::filesystem::path> resolve_store_path(const std::filesystem::path& data_dir,
                                                        std::string_view name,
                                                        std::string& error);

// Result of reading a store file.
struct FileRead {
  enum class Status { ok, missing, failed } status = Status::failed;
  std::string bytes;  // when ok
  std::string error;  // when failed
};

// Reads a regular file whole. A missing file is not an error; anything that
// is not a regular file is.
FileRead read_store_file(const std::filesystem::path& path);

// Replaces `path` with `bytes` so that a reader sees either the old or the new
// file, never a mix: temp file in the same folder, fsync, rename, fsync of the
// folder. Missing folders up to and including the file's folder are made with
// mode 0700; the file gets mode 0600. Returns an error text on failure, after
// removing the temp file.
std::optional<std::string> write_file_atomically(const std::filesystem::path& path,
                                                 std::string_view bytes);

}  // namespace corlune::shell::facilities
