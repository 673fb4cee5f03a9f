// Header lists of requests and answers, client and server side alike. Names
// are kept as given; look-ups ignore ASCII letter case.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::http {

struct Header {
  std::string name;
  std::string value;
};

class Headers {
 public:
  Headers() = default;
  Headers(std::initializer_list<Header> headers) : list_(headers) {}

  // The first value of `name`, or none.
  std::optional<std::string_view> get(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string_view> get_all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }
  // Adds a header after the others, keeping any of the same name.
  void append(std::string name, std::string value);
  // Removes every header of that name, then appends the one given.
  void set(std::string name, std::string value);
  void remove(std::string_view name);

  const std::vector<Header>& list() const { return list_; }
  bool empty() const { return list_.empty(); }
  std::size_t size() const { return list_.size(); }
  auto begin() const { return list_.begin(); }
  auto end() const { return list_.end(); }

 private:
  std::vector<Header> list_;
};

}  // namespace tarnwick::http
