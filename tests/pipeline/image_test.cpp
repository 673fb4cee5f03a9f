/*
 * Checks is_decorative_image, which judges an already lower-cased source against ignored
 * directories, fixed words and suffixes. It also checks describe_images, which turns each
 * ImageReference into a ProcessedImage that is either kept or dropped. A directory must stand
 * between two separators of the same kind, both slashes or both backslashes. A word may sit
 * anywhere in the source, but a suffix must end it. describe_images lower-cases each source itself
 * before judging, keeps the original spelling in its result, and drops only when drop_decorative
 * is set.
 */
#include "pipeline/image.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline/helpers.hpp"

namespace tarnwick::pipeline {
namespace {

using test::PrintTo;

struct DecorativeCase {
  const char* name;
  std::vector<std::string> ignored;  // ignored-directories
  // is_decorative_image does not lower-case on its own: capital letters here make a word or
  // directory fail to match.
  std::string lowered_source;
  bool expected;
};

class IsDecorativeImage : public ::testing::TestWithParam<DecorativeCase> {};

// Only ignored_directories is set, so the words and suffixes checked come from the function itself
// and not from this section.
TEST_P(IsDecorativeImage, Decides) {
  const auto& c = GetParam();
  config::ImagePipelineConfig section;
  section.ignored_directories = c.ignored;
  EXPECT_EQ(is_decorative_image(section, c.lowered_source), c.expected);
}

// The shipped default list is taken from config, so these cases follow whatever that list holds.
const std::vector<std::string> defaults = config::default_ignored_directories();

// With an empty list, "hero-banner.jpg" and "superheroes.png" still match, because words are
// checked without the directory list. An empty directory name becomes a pair of adjacent
// separators, so "a//b.png" matches. "site/static\\photo.png" mixes separator kinds, so "static"
// is not found.
INSTANTIATE_TEST_SUITE_P(
    Sources, IsDecorativeImage,
    ::testing::Values(
        DecorativeCase{"SlashDirectory", defaults, "site/static/photo.png", true},
        DecorativeCase{"BackslashDirectory", defaults, "c:\\web\\img\\shot.png", true},
        DecorativeCase{"MixedSeparatorsDoNotCount", defaults, "site/static\\photo.png", false},
        DecorativeCase{"DirectoryNeedsLeadingSeparator", defaults, "static/photo.png", false},
        DecorativeCase{"DirectoryNameInsideLongerName", defaults, "site/mystatic/photo.png", false},
        DecorativeCase{"PlainScreenshot", defaults, "c:\\work\\shots\\screen.png", false},
        DecorativeCase{"CapitalDirectoryNeverMatches", {"Static"}, "site/static/photo.png", false},
        DecorativeCase{"CustomDirectory", {"shots"}, "c:\\work\\shots\\screen.png", true},
        DecorativeCase{"EmptyDirectoryNameMatchesDoubleSlash", {""}, "a//b.png", true},
        DecorativeCase{"NoDirectories", {}, "site/static/photo.png", false},
        DecorativeCase{"WordInName", {}, "hero-banner.jpg", true},
        DecorativeCase{"WordInsideWord", {}, "superheroes.png", true},
        DecorativeCase{"LastWord", {}, "page-decoration.png", true},
        DecorativeCase{"WordsAreLowerCaseOnly", {}, "Logo.png", false},
        DecorativeCase{"SvgSuffix", {}, "diagram.svg", true},
        DecorativeCase{"IcoSuffix", {}, "site.ico", true},
        DecorativeCase{"SuffixMustEnd", {}, "diagram.svg.png", false},
        DecorativeCase{"EmptySource", defaults, "", false}),
    [](const auto& info) { return std::string(info.param.name); });

// A kept image repeats its source in the fifth field and carries the Compressed action and the
// relevance note.
ProcessedImage kept(std::string source) {
  return {source, "Image passed relevance check, using compressed format", std::nullopt, std::nullopt, source,
          ImageAction::Compressed};
}

// A dropped image has no value in the fifth field and carries the DroppedDecorative action.
ProcessedImage dropped(std::string source) {
  return {std::move(source), "Decorative image (logo/icon/favicon)", std::nullopt, std::nullopt, std::nullopt,
          ImageAction::DroppedDecorative};
}

struct DescribeCase {
  const char* name;
  bool drop_decorative;
  std::vector<std::string> sources;
  std::vector<ProcessedImage> expected;
};

class DescribeImages : public ::testing::TestWithParam<DescribeCase> {};

// Results must match one for one and in input order, with nothing skipped or merged.
TEST_P(DescribeImages, DescribesEachReferenceInOrder) {
  const auto& c = GetParam();
  config::ImagePipelineConfig section;
  section.drop_decorative = c.drop_decorative;
  std::vector<ImageReference> refs;
  for (const auto& s : c.sources) refs.push_back({s});
  EXPECT_EQ(describe_images(section, refs), c.expected);
}

// "C:\\Work\\Shots\\Screen.PNG" is kept because "shots" is not in the default list.
// "Hero-Banner.jpg" is dropped once lowered, and "site/static/logo.svg" is kept when
// drop_decorative is false.
INSTANTIATE_TEST_SUITE_P(
    References, DescribeImages,
    ::testing::Values(
        DescribeCase{"DropsDecorative",
                     true,
                     {"site/static/photo.png", "C:\\Work\\Shots\\Screen.PNG", "diagram.svg", "Hero-Banner.jpg"},
                     {dropped("site/static/photo.png"), kept("C:\\Work\\Shots\\Screen.PNG"),
                      dropped("diagram.svg"), dropped("Hero-Banner.jpg")}},
        // Lower-casing is the full Unicode mapping, not ASCII only.
        // The Kelvin sign lower-cases to an ASCII "k": only a full Unicode
        // mapping finds "background" here.
        DescribeCase{"UnicodeLowerCasing", true, {"BAC\xE2\x84\xAAGROUND.PNG", "\xC3\x9C" "BER.PNG"},
                     {dropped("BAC\xE2\x84\xAAGROUND.PNG"), kept("\xC3\x9C" "BER.PNG")}},
        DescribeCase{"KeepsAllWithoutDropping", false, {"site/static/logo.svg", "photo.png"},
                     {kept("site/static/logo.svg"), kept("photo.png")}},
        DescribeCase{"NoReferences", true, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnwick::pipeline
