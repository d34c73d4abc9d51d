// A fault the program cannot go on from in the step that met it: a broken
// invariant, a library that cannot work. Thrown only through TW_FATAL, caught
// at the top of every thread and every command body; it never ends the
// process and never crosses a component border any other way.
#pragma once

#include <exception>
#if !__has_builtin(__builtin_COLUMN)
#include <source_location>
#endif
#include <string>
#include <utility>

namespace tallwick {

class Fatal : public std::exception {
 public:
  Fatal(std::string message, const char* file, unsigned line, unsigned column, const char* function)
      : message_(std::move(message)), file_(file), line_(line), column_(column), function_(function) {}

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const { return message_; }
  const char* file() const { return file_; }
  unsigned line() const { return line_; }
  unsigned column() const { return column_; }
  const char* function() const { return function_; }
  // "file:line:column": where it was raised, as the crash log writes it.
  std::string place() const {
    return std::string(file_) + ":" + std::to_string(line_) + ":" + std::to_string(column_);
  }

 private:
  std::string message_;
  const char* file_;
  unsigned line_;
  unsigned column_;
  const char* function_;
};

}  // namespace tallwick

// The column of the macro's use: GCC gives it through source_location, the
// fuzzing build's clang (whose library lacks that) through a builtin.
#if __has_builtin(__builtin_COLUMN)
#define TW_FATAL_COLUMN() __builtin_COLUMN()
#else
#define TW_FATAL_COLUMN() std::source_location::current().column()
#endif

// Throws Fatal with `message` and the place of the call.
#define TW_FATAL(message) throw ::tallwick::Fatal((message), __FILE__, __LINE__, TW_FATAL_COLUMN(), __func__)
