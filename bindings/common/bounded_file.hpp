#pragma once
// Reading a file that another process may have put anything under the name of: only a regular
// file, never more than a bound, and with Ctrl-C honoured. A name that leads to a device such
// as /dev/zero would otherwise be read for good, and a FIFO's open would wait for a writer.

#include "common/common.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace velmora::bind {

namespace bounded_file {

namespace py = pybind11;

// The bytes of the regular file at `path`, at most `max_bytes` of them; none, with `why` set
// to what is wrong, for anything else: a device, FIFO, folder or socket behind the name (a
// link is followed only to look at what it leads to, which is never opened unless it is a
// regular file), or a file larger than the bound. A name that leads nowhere raises
// FileNotFoundError, as an open does.
inline std::optional<py::bytes> read_regular_file(const std::string& path, std::int64_t max_bytes, std::string& why) {
  py::module_ os = py::module_::import("os");
  py::module_ stat = py::module_::import("stat");
  auto not_regular = [&](py::handle st) {
    if (py::bool_(stat.attr("S_ISREG")(st.attr("st_mode")))) return false;
    const bool device = py::bool_(stat.attr("S_ISCHR")(st.attr("st_mode"))) ||
                        py::bool_(stat.attr("S_ISBLK")(st.attr("st_mode")));
    const bool fifo = py::bool_(stat.attr("S_ISFIFO")(st.attr("st_mode")));
    why = std::string("it is ") + (device ? "a device" : fifo ? "a FIFO" : "no regular file") +
          ", not a regular file, and is not read";
    return true;
  };
  auto too_large = [&](std::int64_t size) {
    if (size <= max_bytes) return false;
    why = "it holds more than the " + std::to_string(max_bytes) + " bytes a model file may hold, and is not read";
    return true;
  };
  py::object seen = os.attr("stat")(path);
  if (not_regular(seen) || too_large(seen.attr("st_size").cast<std::int64_t>())) return std::nullopt;
  // Without blocking: a FIFO put there since the look must not hold the open.
  py::object fd = os.attr("open")(path, os.attr("O_RDONLY") | os.attr("O_NONBLOCK") | os.attr("O_CLOEXEC"));
  struct Closed {
    py::module_& os;
    py::object fd;
    ~Closed() {
      undo_in_destructor([this] { os.attr("close")(fd); });
    }
  } closed{os, fd};
  if (not_regular(os.attr("fstat")(fd))) return std::nullopt;
  py::list chunks;
  std::int64_t total = 0;
  constexpr std::int64_t kChunk = 1 << 20;
  while (true) {
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    py::bytes chunk = os.attr("read")(fd, kChunk);
    const auto got = static_cast<std::int64_t>(py::len(chunk));
    if (got == 0) break;
    total += got;
    if (too_large(total)) return std::nullopt;  // grown since the look
    chunks.append(chunk);
  }
  return py::bytes(py::bytes("").attr("join")(chunks));
}

}  // namespace bounded_file
}  // namespace velmora::bind
