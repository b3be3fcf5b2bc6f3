// Random mail messages and folder paths. Every random choice is a uniform
// draw from the one generator passed in, made in a fixed order, so a
// generator seeded alike gives the same messages.
#pragma once

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/mail/email.h"

namespace vorn::letterfill {

using Generator = std::mt19937_64;

// A uniformly distributed whole number from 0 to n-1; n must be positive.
int drawBelow(Generator& g, int n);

// Whether list holds item (exact comparison).
bool contains(const std::vector<std::string>& list, std::string_view item);

// The part of an address before its first at sign, dots as blanks, every
// word capitalised: "ann.lee@example.com" gives "Ann Lee".
std::string displayName(std::string_view address);

// A sender, one to three distinct recipients (a repeated draw is skipped),
// a subject, a body signed with the sender's display name, and in one
// message of five on average the fixed attachment.
mail::Email generateRandomEmail(Generator& g);

// One to three folder names joined by "/": a top-level folder, then
// subfolders while the current name has any.
std::string generateRandomFolder(Generator& g);

}  // namespace vorn::letterfill
