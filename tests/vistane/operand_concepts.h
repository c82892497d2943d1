#pragma once

// Whether an operator accepts an operand pair: the 3D types refuse some
// operands at compile time, and the tests check that they do.

namespace tavixsdk::test {

template <typename A, typename B>
concept Multipliable = requires(const A& a, const B& b) {
  a* b;
};
template <typename A, typename B>
concept Addable = requires(const A& a, const B& b) {
  a + b;
};
template <typename A, typename B>
concept Dividable = requires(const A& a, const B& b) {
  a / b;
};

}  // namespace tavixsdk::test
