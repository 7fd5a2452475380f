#pragma once

// The rows of a document as one immutable array whose copies share everything: a copy costs one
// reference count whatever the number of rows. Rows live in chunks, one per appended batch, and
// chunks in blocks of a fixed number. A change copies, while another copy still shares them,
// the list of blocks and the one block it touches, never the rows: an append adds a chunk to the
// last block, and setting a row copies only that row's chunk and block. So a change, and letting
// go of the copy it left behind, costs about the same for a million rows as for a thousand.
// A copy taken before a change keeps its rows.
//
// Like std::vector, one value may be read from many threads at once but changed by one thread
// while nobody else uses that same value; copies are independent values. A change invalidates
// the value's iterators and references.

#include <compare>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <utility>
#include <vector>

#include "Vantler/Model/PacketSummary.hpp"
#include "Vantler/Model/Support/CopyOnWrite.hpp"
#include "Vantler/Model/Support/JsonCoding.hpp"

namespace vantler {

class PacketSummaryArray {
  struct Directory;

 public:
  using value_type = PacketSummary;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = const PacketSummary&;
  using const_reference = const PacketSummary&;

  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using iterator_concept = std::random_access_iterator_tag;
    using value_type = PacketSummary;
    using difference_type = std::ptrdiff_t;
    using pointer = const PacketSummary*;
    using reference = const PacketSummary&;

    const_iterator() = default;
    reference operator*() const;
    pointer operator->() const { return &**this; }
    reference operator[](difference_type n) const { return *(*this + n); }
    const_iterator& operator++();
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    const_iterator& operator--() { return *this += -1; }
    const_iterator operator--(int) {
      const_iterator before = *this;
      --*this;
      return before;
    }
    const_iterator& operator+=(difference_type n);
    const_iterator& operator-=(difference_type n) { return *this += -n; }
    friend const_iterator operator+(const_iterator it, difference_type n) { return it += n; }
    friend const_iterator operator+(difference_type n, const_iterator it) { return it += n; }
    friend const_iterator operator-(const_iterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) {
      return static_cast<difference_type>(a.index_) - static_cast<difference_type>(b.index_);
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.index_ == b.index_;
    }
    friend std::strong_ordering operator<=>(const const_iterator& a, const const_iterator& b) {
      return a.index_ <=> b.index_;
    }

   private:
    friend class PacketSummaryArray;
    const_iterator(const Directory* directory, std::size_t index);

    const Directory* directory_ = nullptr;
    std::size_t index_ = 0;
    // Where index_ lies: its block, the chunk within that block, the chunk's rows and first
    // index; kept in step by ++ so that a walk over the rows never searches.
    void locate();
    std::size_t block_ = 0;
    std::size_t chunk_ = 0;
    std::size_t chunkStart_ = 0;
    std::size_t chunkEnd_ = 0;
    const PacketSummary* rows_ = nullptr;
  };
  using iterator = const_iterator;

  PacketSummaryArray();
  // The rows become the array's one chunk, without a copy when moved in.
  PacketSummaryArray(std::vector<PacketSummary> rows);
  PacketSummaryArray(std::initializer_list<PacketSummary> rows)
      : PacketSummaryArray(std::vector<PacketSummary>(rows)) {}
  PacketSummaryArray(const PacketSummaryArray&);
  PacketSummaryArray(PacketSummaryArray&&) noexcept;
  PacketSummaryArray& operator=(const PacketSummaryArray&);
  PacketSummaryArray& operator=(PacketSummaryArray&&) noexcept;
  ~PacketSummaryArray();

  std::size_t size() const;
  bool empty() const { return size() == 0; }
  // Finds the row's chunk by binary searches over the blocks and the block's chunks.
  const PacketSummary& operator[](std::size_t index) const;
  const PacketSummary& front() const { return (*this)[0]; }
  const PacketSummary& back() const { return (*this)[size() - 1]; }
  const_iterator begin() const;
  const_iterator end() const;

  // Adds the rows as one new chunk after the others; nothing is added for none.
  void append(std::vector<PacketSummary> rows);
  // Adds the chunks of `rows` after the others, sharing them: a batch handed to the host and
  // appended to a document's rows is one chunk in both.
  void append(const PacketSummaryArray& rows);
  // Replaces the row at `index` (which must exist).
  void set(std::size_t index, PacketSummary row);

  std::vector<PacketSummary> toVector() const;

  // Whether both are copies of one array that neither has changed since (both empty counts).
  bool sharesStorageWith(const PacketSummaryArray& other) const {
    return directory_.sharesWith(other.directory_);
  }

  // Row by row; copies that share their rows are equal at once.
  friend bool operator==(const PacketSummaryArray& a, const PacketSummaryArray& b);

 private:
  CopyOnWrite<Directory> directory_;  // none when empty
};

// Its JSON form is the array of its rows.
template <>
struct JSONArrayForm<PacketSummaryArray> : std::true_type {};
VANTLER_JSON_CODING(PacketSummaryArray);

}  // namespace vantler
