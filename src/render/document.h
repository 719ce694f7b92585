// The render configuration and the render document: the plan of one picture with every
// block's geometry, colours, cleanup mode, layout and decision trail, and its JSON form (the
// ".render.json" debug side file). All boxes are in source-picture pixels.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "ocr/page.h"
#include "render/geometry.h"
#include "render/typography.h"

namespace quorvanta::render {

// A default-constructed value does not pass validate, because 0 lies outside the range of both
// ratios. Start from DefaultRenderConfig or set both.
struct LayoutConfig {
  // At least 1: with 1.05, a 20 px size could grow to 21 px.
  double MaximumUpscaleRatio = 0;
  // Above 0 and at most 1: with 0.85, a 20 px size could shrink to 17 px.
  double PreferredShrinkRatio = 0;
};

// DefaultRenderConfig fills this by position, so the order of the fields is part of the contract;
// add or move fields there and here together. Left at its zeros, the struct is refused by
// validate.
struct RenderConfig {
  // Must be above 0 and no larger than MaximumFontSize.
  double MinimumFontSize = 0;
  double MaximumFontSize = 0;
  // At least 1, so that a configured spacing never sets lines closer than their own height.
  double LineSpacing = 0;
  int64_t HorizontalTextPadding = 0;
  int64_t VerticalTextPadding = 0;
  // From 1 to 100, both included.
  int64_t JPEGQuality = 0;
  LayoutConfig Layout;
};

// 7, 48, 1.15, 2, 2, 92 and the ratios 1.05 and 0.85.
RenderConfig DefaultRenderConfig();

// The kind of the configuration errors of validate.
struct renderConfigError {
  // The struct holds no data. validate passes an empty one to base::Error::Typed as a tag, and the
  // reason itself travels in the message.
  static constexpr base::ErrorKind kKind{"renderConfigError"};
};

// "invalid image render configuration: " and the first reason found. Numbers that are not
// finite are refused with the reason of their group.
base::Status validate(const RenderConfig& config);

// How the source lettering of a block is removed.
using CleanupMode = std::string;
// CleanupMode is an ordinary std::string, so the compiler does not catch a misspelt mode; use
// these constants. They are string views: assigning or comparing them works directly, but
// initialising a std::string from one needs an explicit conversion.
inline constexpr std::string_view cleanupModeSolid = "solid";
inline constexpr std::string_view cleanupModeNeural = "neural";

// The default has alpha 0 as well, so an opaque colour must set A to 255. Equality includes alpha:
// {0, 0, 0, 0} and {0, 0, 0, 255} are different colours.
struct RenderColor {
  uint8_t R = 0;
  uint8_t G = 0;
  uint8_t B = 0;
  uint8_t A = 0;
  friend bool operator==(const RenderColor&, const RenderColor&) = default;
};

// Compared field by field, so two regions with the same box but another level or text height are
// not equal.
struct CleanupRegion {
  std::string Level;  // "word", "line" or "paragraph"
  OCRBox Box;
  int64_t TextHeight = 0;
  friend bool operator==(const CleanupRegion&, const CleanupRegion&) = default;
};

struct SourceTextGeometry {
  std::string ID;
  OCRBox Bounds;
  std::vector<OCRBox> Regions;
  std::vector<OCRBox> LineRegions;
  std::vector<OCRPolygon> Polygons;
  std::string Level;  // "word", "line", "paragraph", "render_fallback" or empty
};

// BlockID may be empty; the JSON then holds the code alone.
struct RenderWarning {
  std::string Code;
  std::string BlockID;
};

// Stage and Decision are always written to the JSON; Reason and Strategy are optional and may stay
// empty.
struct BlockFateEvent {
  std::string Stage;
  std::string Decision;
  std::string Reason;
  std::string Strategy;
  friend bool operator==(const BlockFateEvent&, const BlockFateEvent&) = default;
};

// The ID serves as the lookup key. It stays unique as long as fates are added through
// appendBlockFate; with two fates of one id, only the first would be found and updated.
struct BlockFate {
  std::string ID;
  std::vector<BlockFateEvent> Events;
  std::string DuplicateOf;
};

struct RenderLineLayout {
  std::string Text;
  int64_t X = 0;
  // A baseline and not a top edge: most of the lettering rises above this y, and descenders hang
  // below it.
  int64_t BaselineY = 0;
  int64_t Width = 0;
  friend bool operator==(const RenderLineLayout&, const RenderLineLayout&) = default;
};

struct SourceWordLayout {
  std::string Text;
  OCRBox Box;
};

// Width and Height are stored beside Box and nothing here ties them to it, so code that changes
// the box has to decide about them too.
struct SourceLineLayout {
  std::string ID;
  std::string Text;
  OCRBox Box;
  int64_t Width = 0;
  int64_t Height = 0;
};

struct StructuralParent {
  std::string ID;
  std::string Type;
  OCRBox Bounds;
  std::string Detection;
  // 0 is also the unset value, and the JSON leaves the key out for it.
  int64_t SourceColumn = 0;
  std::string SourceCell;
  // A box in the picture, not a number of pixels to grow by.
  OCRBox MaximumLocalExpansion;
};

struct CollisionDiagnostic {
  std::string BlockID;
  std::string ConflictingBlockID;
  OCRBox ParagraphIntersection;
  double ParagraphOverlapRatio = 0;
  double TextRegionOverlapRatio = 0;
  std::string CollisionClass;
  std::string Decision;
};

// One block from source to layout, filled in step by step: a new one has empty texts, zero sizes
// and false flags. The field CleanupMode spells out the full name of its type because it carries
// the same name as that type.
struct RenderBlock {
  std::string ID;
  std::string SourceText;
  std::string TranslatedText;
  OCRBox SourceBox;
  // The braces value-initialise the polygon, so a block that never gets one does not hold
  // indeterminate numbers.
  OCRPolygon SourcePolygon{};
  SourceTextGeometry SourceGeometry;
  OCRBox CleanupBox;
  std::vector<CleanupRegion> CleanupRegions;
  OCRBox TextBox;
  // This and the parent fields after it repeat what StructuralParent holds, so a block can be read
  // without a lookup. They are separate values: a later change to the parent does not reach them.
  std::string StructuralParentID;
  std::string StructuralParentType;
  OCRBox StructuralParentBounds;
  std::string StructuralParentDetection;
  int64_t SourceColumn = 0;
  std::string SourceCell;
  OCRBox MaximumLocalExpansion;
  int64_t ContainmentViolationPixels = 0;
  bool CrossedActualParent = false;
  bool OverlapWithContainerBorder = false;
  bool OverlapWithIndependentControl = false;
  bool DetachedContinuation = false;
  bool ContextualFontOutlier = false;
  std::string ReadabilityRisk;
  std::vector<SourceWordLayout> SourceWords;
  std::vector<SourceLineLayout> SourceLines;
  std::vector<int64_t> SourceLineHeights;
  std::vector<int64_t> SourceLineWidths;
  std::vector<int64_t> SourceLineGaps;
  FontStyleEstimate FontEstimate;
  RenderColor Background;
  RenderColor Foreground;
  ::quorvanta::render::CleanupMode CleanupMode;
  bool CleanupSafe = false;
  // Tells a real answer in CleanupSafe from its default. Set both together, since CleanupSafe is
  // false from the start.
  bool CleanupSafetyKnown = false;
  double FontSize = 0;
  double PreferredFontSize = 0;
  double MinimumFontSize = 0;
  double MaximumFontSize = 0;
  double LineSpacing = 0;
  // The texts alone; LineLayouts holds text with positions. Code that rewraps the translation has
  // to update both, and the line count with them.
  std::vector<std::string> Lines;
  std::vector<RenderLineLayout> LineLayouts;
  int64_t SourceLineCount = 0;
  int64_t LineHeight = 0;
  int64_t LineStep = 0;
  int64_t Ascent = 0;
  int64_t TextWidth = 0;
  int64_t TextHeight = 0;
  int64_t TranslatedLineCount = 0;
  std::string Alignment;
  std::string VerticalAlign;
  bool BoxExpanded = false;
  bool FontReduced = false;
  bool EmergencyShrink = false;
  double LayoutScore = 0;
  double FontReductionRatio = 0;
  double ExpansionRatio = 0;
  double AnchorDisplacement = 0;
  double AnchorDisplacementLineHeights = 0;
  double WidthExpansionRatio = 0;
  double HeightExpansionRatio = 0;
  double IndependentSourceOverlapRatio = 0;
  double TranslatedRegionOverlapRatio = 0;
  bool CrossedColumn = false;
  bool CrossedParentRegion = false;
  std::string VisualRiskSeverity;
  double LineStepRatio = 0;
  std::string FallbackReason;
  // Plain text, to be filled from the blockStatus constants below.
  std::string Status;
  // A single string, so a reader has to split it at the commas to get the separate codes.
  std::string Warning;  // the block's own warning codes joined with ","
};

// A block left out of the plan, with what is known about it. The document uses this type for
// duplicates as well as for other skipped blocks, so many fields stay empty in either case.
struct SkippedRenderBlock {
  std::string ID;
  std::string Stage;
  std::string Reason;
  std::string SourceText;
  double OCRConfidence = 0;
  OCRPolygon SourcePolygon{};
  OCRBox SourceBox;
  std::string TranslationText;
  std::string ConflictingBlockID;
  std::string DuplicateOf;
  double ParagraphOverlapRatio = 0;
  double TextRegionOverlapRatio = 0;
  std::string CollisionClass;
  std::string Decision;
};

// Counts and maxima all start at 0, so a maximum of 0 can also mean that no block was measured.
struct LayoutDiagnostics {
  int64_t TranslatedBlocks = 0;
  int64_t RenderableBlocks = 0;
  int64_t SkippedBlocks = 0;
  int64_t FullPageFallbackBlocks = 0;
  int64_t CrossedColumnPlacements = 0;
  int64_t CrossedParentPlacements = 0;
  int64_t ContainmentViolations = 0;
  int64_t ContainerBorderOverlaps = 0;
  int64_t IndependentControlOverlaps = 0;
  int64_t DetachedContinuations = 0;
  int64_t ContextualFontOutliers = 0;
  int64_t ReadabilityRiskBlocks = 0;
  double MaximumAnchorDisplacementLines = 0;
  double MaximumExpansionRatio = 0;
  double MaximumWidthExpansionRatio = 0;
  double MaximumHeightExpansionRatio = 0;
  int64_t MediumOrHigherVisualRiskBlocks = 0;
};

// The defaulted equality takes in a new counter by itself, but ToJson does not: a counter added
// here must be added there by hand.
struct PipelineMetrics {
  int64_t OCRRegions = 0;
  int64_t SemanticSourceBlocks = 0;
  int64_t NonSemanticOCRNoise = 0;
  int64_t TranslatedUniqueBlocks = 0;
  int64_t PassthroughBlocks = 0;
  int64_t NormalRenderedBlocks = 0;
  int64_t CleanupFallbackBlocks = 0;
  int64_t OCRUniqueBlocks = 0;
  int64_t TranslatedBlocks = 0;
  int64_t RenderCandidates = 0;
  int64_t RenderedBlocks = 0;
  int64_t DeduplicatedBlocks = 0;
  int64_t FallbackRenderedBlocks = 0;
  int64_t HardFailedBlocks = 0;
  friend bool operator==(const PipelineMetrics&, const PipelineMetrics&) = default;
};

struct CleanupDiagnosticsSummary {
  int64_t SafeBlocks = 0;
  int64_t UnsafeBlocks = 0;
  int64_t ConservativeFallbackBlocks = 0;
  int64_t FailedRenderedBlocks = 0;
};

// Owns all its records by value, and they refer to each other by string id and not by pointer. The
// lists can therefore grow or be reordered, and the document copied, without breaking a reference.
struct RenderDocument {
  // Starts at 0 and is written as it is, so whoever builds the document has to set it.
  int64_t SchemaVersion = 0;
  std::string SourceFile;
  int64_t ImageWidth = 0;
  int64_t ImageHeight = 0;
  CoordinateTransform Transform;
  std::string OCRBackend;
  std::vector<StructuralParent> StructuralParents;
  std::vector<SourceTextGeometry> SourceGeometries;
  std::vector<CollisionDiagnostic> Collisions;
  std::vector<RenderBlock> Blocks;
  std::vector<SkippedRenderBlock> DeduplicatedBlocks;
  std::vector<SkippedRenderBlock> SkippedBlocks;
  std::vector<RenderWarning> Warnings;
  // Add to this through appendBlockFate, which keeps one fate for each id.
  std::vector<BlockFate> BlockFates;
  ::quorvanta::render::PipelineMetrics PipelineMetrics;
  ::quorvanta::render::LayoutDiagnostics LayoutDiagnostics;
  CleanupDiagnosticsSummary CleanupDiagnostics;
};

// The fate rules: the first fate with the id gets the event, else a new fate is appended.
void appendBlockFate(RenderDocument& document, const std::string& id, BlockFateEvent event);
// The first fate with the id names the kept block; nothing happens without one.
void setBlockDuplicateOf(RenderDocument& document, const std::string& id, const std::string& kept);

// Block statuses.
inline constexpr std::string_view blockStatusRenderable = "renderable";
// Begins with the text of blockStatusRenderable, so compare whole strings: a prefix test for
// "renderable" would match this status too.
inline constexpr std::string_view blockStatusCleanupFallback = "renderable_cleanup_fallback";
inline constexpr std::string_view blockStatusRendered = "rendered";

// JSON forms: keys in their fixed order, omissible keys left out when empty, zero or false;
// lists without that rule are null when empty, except the document's "blocks",
// "skippedBlocks" and "warnings", which are [] when empty.
base::Json ToJson(const CoordinateTransform& transform);
// With all overloads declared here, a ToJson in document.cpp can call another one whatever the
// order of their definitions.
base::Json ToJson(const IndividualFontEstimate& estimate);
base::Json ToJson(const FontStyleEstimate& estimate);
base::Json ToJson(const RenderColor& color);
base::Json ToJson(const CleanupRegion& region);
base::Json ToJson(const SourceTextGeometry& geometry);
base::Json ToJson(const RenderWarning& warning);
base::Json ToJson(const BlockFateEvent& event);
base::Json ToJson(const BlockFate& fate);
base::Json ToJson(const RenderLineLayout& line);
base::Json ToJson(const SourceWordLayout& word);
base::Json ToJson(const SourceLineLayout& line);
base::Json ToJson(const StructuralParent& parent);
base::Json ToJson(const CollisionDiagnostic& collision);
base::Json ToJson(const RenderBlock& block);
base::Json ToJson(const SkippedRenderBlock& block);
base::Json ToJson(const LayoutDiagnostics& diagnostics);
base::Json ToJson(const PipelineMetrics& metrics);
base::Json ToJson(const CleanupDiagnosticsSummary& summary);
// Calls the overloads above for the nested records, so a change to one of those also changes the
// document's JSON.
base::Json ToJson(const RenderDocument& document);

// The ".render.json" text: two-space indentation, <, > and & unescaped, a final line feed.
std::string MarshalRenderDocument(const RenderDocument& document);

}  // namespace quorvanta::render
