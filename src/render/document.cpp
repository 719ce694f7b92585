/*
 * Supplies the default render settings and checks settings for valid ranges, keeps a trail of
 * decisions for each block id, and turns a finished render plan into JSON text. Serialisation
 * starts at MarshalRenderDocument and goes down through the ToJson overloads, from the document to
 * its blocks and then to boxes and polygons, which ocr::ToJson converts. The small helpers at the
 * top settle whether an empty value is left out, written as null or written as an empty array.
 * There is no shared state: the fate functions change just the document passed to them, and a fate
 * must have been opened by appendBlockFate before setBlockDuplicateOf can mark it.
 */
#include "render/document.h"

#include <cmath>

namespace quorvanta::render {

namespace {

using base::Json;

// An unset text and one set to "" look the same in the output, so use this only for a key whose
// absence a reader can take as empty.
void putText(Json& out, const char* key, const std::string& value) {
  if (!value.empty()) {
    out[key] = value;
  }
}
// A measured 0 vanishes like an unset one: a block with SourceColumn 0 gets no "sourceColumn" key,
// while column 3 gives "sourceColumn": 3.
void putInt(Json& out, const char* key, int64_t value) {
  if (value != 0) {
    out[key] = value;
  }
}
// The comparison is exact, without a tolerance: 1e-9 is still written and -0.0 is left out. A NaN
// is unequal to 0, so it is passed on to the JSON value.
void putFloat(Json& out, const char* key, double value) {
  if (value != 0) {
    out[key] = value;
  }
}
// A key written through here can only hold true. Flags whose false must be visible are assigned
// directly instead, as "crossedColumn" is.
void putBool(Json& out, const char* key, bool value) {
  if (value) {
    out[key] = true;
  }
}

// These two give one fixed signature each to the overloaded ocr::ToJson. The template parameter F
// of listJson cannot be deduced from an overloaded name, so box and polygon lists pass these
// functions instead.
Json boxJson(const OCRBox& box) { return ocr::ToJson(box); }
Json polygonJson(const OCRPolygon& polygon) { return ocr::ToJson(polygon); }

// Converts the items one by one and keeps their order; convert is called once for each item.
template <typename T, typename F>
Json listJson(const std::vector<T>& items, F convert) {
  // Made an array before the loop: with no items nothing is pushed, and the result still has to be
  // [] and not the null of a default Json().
  Json out = Json::array();
  for (const T& item : items) {
    out.push_back(convert(item));
  }
  return out;
}
// The element type picks the ToJson overload at compile time, so a new record type can be listed
// as soon as it has a ToJson of its own.
template <typename T>
Json listJson(const std::vector<T>& items) {
  return listJson(items, [](const T& item) { return ToJson(item); });
}
// A list that is null when empty.
template <typename T, typename F>
Json nullableList(const std::vector<T>& items, F convert) {
  return items.empty() ? Json() : listJson(items, convert);
}
// For lists whose key must stay visible: the reader finds null, not a missing key, when there was
// nothing to list.
template <typename T>
Json nullableList(const std::vector<T>& items) {
  return items.empty() ? Json() : listJson(items);
}
// The third rule for empty lists: the key itself disappears. Choosing between this, nullableList
// and listJson fixes the output format, so swapping one for another changes what readers of the
// JSON see.
template <typename T>
void putList(Json& out, const char* key, const std::vector<T>& items) {
  if (!items.empty()) {
    out[key] = listJson(items);
  }
}
// Plain numbers and strings need no converter, but an empty list still has to come out as null, to
// match the record lists written by nullableList.
Json intList(const std::vector<int64_t>& values) { return values.empty() ? Json() : Json(values); }
Json textList(const std::vector<std::string>& values) {
  return values.empty() ? Json() : Json(values);
}

}  // namespace

// The values are matched to the fields by position: sizes 7 and 48, spacing 1.15, both paddings 2,
// quality 92, then the nested ratios. Swapping two fields of the same type in RenderConfig would
// move the values without a compile error.
RenderConfig DefaultRenderConfig() { return {7, 48, 1.15, 2, 2, 92, {1.05, 0.85}}; }

// Checks padding first, then fonts and encoding, then the layout ratios, and stops at the first
// failure. A configuration with padding -1 and quality 0 therefore reports only the padding.
base::Status validate(const RenderConfig& config) {
  // Gives each refusal the same prefix and the same error kind, so the branches below differ only
  // in their reason.
  auto invalid = [](const char* reason) {
    return base::Error::Typed(renderConfigError{},
                              std::string("invalid image render configuration: ") + reason);
  };
  // Zero is accepted and means no padding.
  if (config.HorizontalTextPadding < 0 || config.VerticalTextPadding < 0) {
    return invalid("padding cannot be negative");
  }
  // The isfinite tests are needed because a comparison with NaN is false, so NaN would slip
  // through the range tests, and an infinite maximum would pass the order test. The maximum needs
  // no sign test of its own: it may not be below a minimum that is above 0. Equal limits are
  // allowed and leave one size.
  if (!std::isfinite(config.MinimumFontSize) || !std::isfinite(config.MaximumFontSize) ||
      !std::isfinite(config.LineSpacing) || config.MinimumFontSize <= 0 ||
      config.MinimumFontSize > config.MaximumFontSize || config.LineSpacing < 1 ||
      config.JPEGQuality < 1 || config.JPEGQuality > 100) {
    return invalid("font or encoding limits are invalid");
  }
  const LayoutConfig& layout = config.Layout;
  // An upscale ratio of 1 allows no growth and a shrink ratio of 1 no reduction; both are
  // accepted. The defaults 1.05 and 0.85 pass, while an upscale ratio of 0.95 is refused.
  if (!std::isfinite(layout.MaximumUpscaleRatio) || !std::isfinite(layout.PreferredShrinkRatio) ||
      layout.MaximumUpscaleRatio < 1 || layout.PreferredShrinkRatio <= 0 ||
      layout.PreferredShrinkRatio > 1) {
    return invalid("layout font-size ratios are invalid");
  }
  return base::Ok();
}

// Searches the fates from the front, so the cost grows with their number. Events stay in call
// order and fates in the order their ids first appear: calls for "a", "b", "a" leave "a" with two
// events, then "b" with one.
void appendBlockFate(RenderDocument& document, const std::string& id, BlockFateEvent event) {
  for (BlockFate& fate : document.BlockFates) {
    if (fate.ID == id) {
      fate.Events.push_back(std::move(event));
      // The return has to follow the move: going on would reach the append below with an event
      // that has already been moved from.
      return;
    }
  }
  // The new fate starts with an empty DuplicateOf, which keeps "duplicateOf" out of the JSON until
  // setBlockDuplicateOf fills it.
  document.BlockFates.push_back({id, {std::move(event)}, ""});
}

// A call for an id without a fate is dropped silently, so record the block's event first. A second
// call replaces the earlier name, and kept is not checked against the known ids.
void setBlockDuplicateOf(RenderDocument& document, const std::string& id, const std::string& kept) {
  for (BlockFate& fate : document.BlockFates) {
    if (fate.ID == id) {
      fate.DuplicateOf = kept;
      return;
    }
  }
}

Json ToJson(const CoordinateTransform& t) {
  Json out = Json::object();
  out["sourceWidth"] = t.SourceWidth;
  out["sourceHeight"] = t.SourceHeight;
  out["ocrWidth"] = t.OCRWidth;
  out["ocrHeight"] = t.OCRHeight;
  out["scaleX"] = t.ScaleX;
  out["scaleY"] = t.ScaleY;
  return out;
}

Json ToJson(const IndividualFontEstimate& e) {
  Json out = Json::object();
  out["lineId"] = e.LineID;
  out["text"] = e.Text;
  out["sourceInkHeight"] = e.SourceInkHeight;
  out["sourceLineWidth"] = e.SourceLineWidth;
  out["medianWordHeight"] = e.MedianWordHeight;
  out["estimatedSize"] = e.EstimatedSize;
  out["normalizedError"] = e.NormalizedError;
  out["widthWeight"] = e.WidthWeight;
  return out;
}

// The three normalisation keys appear only when set, so an estimate that was never normalised
// shows just its style, size, line step, confidence and the individual estimates, which are null
// if there are none.
Json ToJson(const FontStyleEstimate& e) {
  Json out = Json::object();
  out["style"] = e.Style;
  out["fontSize"] = e.FontSize;
  putFloat(out, "initialFontSize", e.InitialFontSize);
  putBool(out, "normalized", e.Normalized);
  putText(out, "normalizationReason", e.NormalizationReason);
  out["lineStep"] = e.LineStep;
  out["confidence"] = e.Confidence;
  out["individualEstimates"] = nullableList(e.IndividualEstimates);
  return out;
}

Json ToJson(const RenderColor& c) {
  Json out = Json::object();
  out["r"] = c.R;
  out["g"] = c.G;
  out["b"] = c.B;
  out["a"] = c.A;
  return out;
}

Json ToJson(const CleanupRegion& r) {
  Json out = Json::object();
  out["level"] = r.Level;
  out["box"] = boxJson(r.Box);
  out["textHeight"] = r.TextHeight;
  return out;
}

// The lists follow two rules: "regions" stays as null when empty, while "lineRegions" and
// "polygons" vanish.
Json ToJson(const SourceTextGeometry& g) {
  Json out = Json::object();
  putText(out, "id", g.ID);
  out["bounds"] = boxJson(g.Bounds);
  out["regions"] = nullableList(g.Regions, boxJson);
  // Tested by hand because putList takes no converter, and these items have to go through boxJson
  // or polygonJson.
  if (!g.LineRegions.empty()) {
    out["lineRegions"] = listJson(g.LineRegions, boxJson);
  }
  if (!g.Polygons.empty()) {
    out["polygons"] = listJson(g.Polygons, polygonJson);
  }
  out["level"] = g.Level;
  return out;
}

Json ToJson(const RenderWarning& w) {
  Json out = Json::object();
  out["code"] = w.Code;
  putText(out, "blockId", w.BlockID);
  return out;
}

Json ToJson(const BlockFateEvent& e) {
  Json out = Json::object();
  out["stage"] = e.Stage;
  out["decision"] = e.Decision;
  putText(out, "reason", e.Reason);
  putText(out, "strategy", e.Strategy);
  return out;
}

// A fate opened by appendBlockFate has at least one event, so "events" is null only for a fate
// built in some other way.
Json ToJson(const BlockFate& f) {
  Json out = Json::object();
  out["id"] = f.ID;
  out["events"] = nullableList(f.Events);
  putText(out, "duplicateOf", f.DuplicateOf);
  return out;
}

Json ToJson(const RenderLineLayout& l) {
  Json out = Json::object();
  out["text"] = l.Text;
  out["x"] = l.X;
  out["baselineY"] = l.BaselineY;
  out["width"] = l.Width;
  return out;
}

Json ToJson(const SourceWordLayout& w) {
  Json out = Json::object();
  out["text"] = w.Text;
  out["box"] = boxJson(w.Box);
  return out;
}

// Width and height are written from their own fields and not worked out from the box, so a
// mismatch between them shows in the output.
Json ToJson(const SourceLineLayout& l) {
  Json out = Json::object();
  out["id"] = l.ID;
  out["text"] = l.Text;
  out["box"] = boxJson(l.Box);
  out["width"] = l.Width;
  out["height"] = l.Height;
  return out;
}

Json ToJson(const StructuralParent& p) {
  Json out = Json::object();
  out["id"] = p.ID;
  out["type"] = p.Type;
  out["bounds"] = boxJson(p.Bounds);
  out["detection"] = p.Detection;
  putInt(out, "sourceColumn", p.SourceColumn);
  putText(out, "sourceCell", p.SourceCell);
  out["maximumLocalExpansion"] = boxJson(p.MaximumLocalExpansion);
  return out;
}

// Both ratios are written even at 0, whereas a skipped block leaves the same two keys out at 0.
Json ToJson(const CollisionDiagnostic& c) {
  Json out = Json::object();
  out["blockId"] = c.BlockID;
  out["conflictingBlockId"] = c.ConflictingBlockID;
  out["paragraphIntersection"] = boxJson(c.ParagraphIntersection);
  out["paragraphOverlapRatio"] = c.ParagraphOverlapRatio;
  out["textRegionOverlapRatio"] = c.TextRegionOverlapRatio;
  out["collisionClass"] = c.CollisionClass;
  out["decision"] = c.Decision;
  return out;
}

// Each key is assigned by hand, so a new field of RenderBlock stays out of the JSON until a line
// is added here.
Json ToJson(const RenderBlock& b) {
  Json out = Json::object();
  out["id"] = b.ID;
  out["sourceText"] = b.SourceText;
  out["translatedText"] = b.TranslatedText;
  out["sourceBox"] = boxJson(b.SourceBox);
  out["sourcePolygon"] = polygonJson(b.SourcePolygon);
  out["sourceGeometry"] = ToJson(b.SourceGeometry);
  out["cleanupBox"] = boxJson(b.CleanupBox);
  putList(out, "cleanupRegions", b.CleanupRegions);
  out["textBox"] = boxJson(b.TextBox);
  putText(out, "structuralParentId", b.StructuralParentID);
  putText(out, "structuralParentType", b.StructuralParentType);
  // Written even when the block has no parent. A reader should test for "structuralParentId",
  // which is then missing, and not for this box.
  out["structuralParentBounds"] = boxJson(b.StructuralParentBounds);
  putText(out, "structuralParentDetection", b.StructuralParentDetection);
  putInt(out, "sourceColumn", b.SourceColumn);
  putText(out, "sourceCell", b.SourceCell);
  out["maximumLocalExpansion"] = boxJson(b.MaximumLocalExpansion);
  putInt(out, "containmentViolationPixels", b.ContainmentViolationPixels);
  out["crossedActualParent"] = b.CrossedActualParent;
  out["overlapWithContainerBorder"] = b.OverlapWithContainerBorder;
  out["overlapWithIndependentControl"] = b.OverlapWithIndependentControl;
  out["detachedContinuation"] = b.DetachedContinuation;
  out["contextualFontOutlier"] = b.ContextualFontOutlier;
  out["readabilityRisk"] = b.ReadabilityRisk;
  out["sourceWords"] = nullableList(b.SourceWords);
  out["sourceLines"] = nullableList(b.SourceLines);
  out["sourceLineHeights"] = intList(b.SourceLineHeights);
  out["sourceLineWidths"] = intList(b.SourceLineWidths);
  out["sourceLineGaps"] = intList(b.SourceLineGaps);
  out["fontEstimate"] = ToJson(b.FontEstimate);
  out["background"] = ToJson(b.Background);
  out["foreground"] = ToJson(b.Foreground);
  out["cleanupMode"] = b.CleanupMode;
  out["cleanupSafe"] = b.CleanupSafe;
  // Appears only when true, while "cleanupSafe" is always written. A false "cleanupSafe" without
  // this key may thus be nothing more than the default.
  putBool(out, "cleanupSafetyKnown", b.CleanupSafetyKnown);
  out["fontSize"] = b.FontSize;
  out["preferredFontSize"] = b.PreferredFontSize;
  out["minimumFontSize"] = b.MinimumFontSize;
  out["maximumFontSize"] = b.MaximumFontSize;
  out["lineSpacing"] = b.LineSpacing;
  out["lines"] = textList(b.Lines);
  out["lineLayouts"] = nullableList(b.LineLayouts);
  out["sourceLineCount"] = b.SourceLineCount;
  out["lineHeight"] = b.LineHeight;
  out["lineStep"] = b.LineStep;
  out["ascent"] = b.Ascent;
  out["textWidth"] = b.TextWidth;
  out["textHeight"] = b.TextHeight;
  out["translatedLineCount"] = b.TranslatedLineCount;
  out["alignment"] = b.Alignment;
  out["verticalAlign"] = b.VerticalAlign;
  out["boxExpanded"] = b.BoxExpanded;
  out["fontReduced"] = b.FontReduced;
  out["emergencyShrink"] = b.EmergencyShrink;
  out["layoutScore"] = b.LayoutScore;
  out["fontReductionRatio"] = b.FontReductionRatio;
  out["expansionRatio"] = b.ExpansionRatio;
  out["anchorDisplacement"] = b.AnchorDisplacement;
  out["anchorDisplacementLineHeights"] = b.AnchorDisplacementLineHeights;
  out["widthExpansionRatio"] = b.WidthExpansionRatio;
  out["heightExpansionRatio"] = b.HeightExpansionRatio;
  out["independentSourceOverlapRatio"] = b.IndependentSourceOverlapRatio;
  out["translatedRegionOverlapRatio"] = b.TranslatedRegionOverlapRatio;
  out["crossedColumn"] = b.CrossedColumn;
  out["crossedParentRegion"] = b.CrossedParentRegion;
  out["visualRiskSeverity"] = b.VisualRiskSeverity;
  out["lineStepRatio"] = b.LineStepRatio;
  putText(out, "fallbackReason", b.FallbackReason);
  out["status"] = b.Status;
  putText(out, "warning", b.Warning);
  return out;
}

// Serves both the skipped and the deduplicated list, which fill different fields. Only the id, the
// reason, the polygon and the box are sure to be present.
Json ToJson(const SkippedRenderBlock& s) {
  Json out = Json::object();
  out["id"] = s.ID;
  putText(out, "stage", s.Stage);
  out["reason"] = s.Reason;
  putText(out, "sourceText", s.SourceText);
  putFloat(out, "ocrConfidence", s.OCRConfidence);
  out["sourcePolygon"] = polygonJson(s.SourcePolygon);
  out["sourceBox"] = boxJson(s.SourceBox);
  putText(out, "translationText", s.TranslationText);
  putText(out, "conflictingBlockId", s.ConflictingBlockID);
  putText(out, "duplicateOf", s.DuplicateOf);
  putFloat(out, "paragraphOverlapRatio", s.ParagraphOverlapRatio);
  putFloat(out, "textRegionOverlapRatio", s.TextRegionOverlapRatio);
  putText(out, "collisionClass", s.CollisionClass);
  putText(out, "decision", s.Decision);
  return out;
}

Json ToJson(const LayoutDiagnostics& d) {
  Json out = Json::object();
  out["translatedBlocks"] = d.TranslatedBlocks;
  out["renderableBlocks"] = d.RenderableBlocks;
  out["skippedBlocks"] = d.SkippedBlocks;
  out["fullPageFallbackBlocks"] = d.FullPageFallbackBlocks;
  out["crossedColumnPlacements"] = d.CrossedColumnPlacements;
  out["crossedParentPlacements"] = d.CrossedParentPlacements;
  out["containmentViolations"] = d.ContainmentViolations;
  out["containerBorderOverlaps"] = d.ContainerBorderOverlaps;
  out["independentControlOverlaps"] = d.IndependentControlOverlaps;
  out["detachedContinuations"] = d.DetachedContinuations;
  out["contextualFontOutliers"] = d.ContextualFontOutliers;
  out["readabilityRiskBlocks"] = d.ReadabilityRiskBlocks;
  // The key is longer than the field name and ends in LineHeights, like the matching key of a
  // block. Renaming either one must not change the other by accident.
  out["maximumAnchorDisplacementLineHeights"] = d.MaximumAnchorDisplacementLines;
  out["maximumExpansionRatio"] = d.MaximumExpansionRatio;
  out["maximumWidthExpansionRatio"] = d.MaximumWidthExpansionRatio;
  out["maximumHeightExpansionRatio"] = d.MaximumHeightExpansionRatio;
  out["mediumOrHigherVisualRiskBlocks"] = d.MediumOrHigherVisualRiskBlocks;
  return out;
}

// Zeros are written too, so two runs can be compared key by key. The counters are copied as they
// stand, with no check that they add up.
Json ToJson(const PipelineMetrics& m) {
  Json out = Json::object();
  out["ocrRegions"] = m.OCRRegions;
  out["semanticSourceBlocks"] = m.SemanticSourceBlocks;
  out["nonSemanticOCRNoise"] = m.NonSemanticOCRNoise;
  out["translatedUniqueBlocks"] = m.TranslatedUniqueBlocks;
  out["passthroughBlocks"] = m.PassthroughBlocks;
  out["normalRenderedBlocks"] = m.NormalRenderedBlocks;
  out["cleanupFallbackBlocks"] = m.CleanupFallbackBlocks;
  out["ocrUniqueBlocks"] = m.OCRUniqueBlocks;
  out["translatedBlocks"] = m.TranslatedBlocks;
  out["renderCandidates"] = m.RenderCandidates;
  out["renderedBlocks"] = m.RenderedBlocks;
  out["deduplicatedBlocks"] = m.DeduplicatedBlocks;
  out["fallbackRenderedBlocks"] = m.FallbackRenderedBlocks;
  out["hardFailedBlocks"] = m.HardFailedBlocks;
  return out;
}

// The first two counts are always present; a missing fallback or failure count stands for 0.
Json ToJson(const CleanupDiagnosticsSummary& s) {
  Json out = Json::object();
  out["safeBlocks"] = s.SafeBlocks;
  out["unsafeBlocks"] = s.UnsafeBlocks;
  putInt(out, "conservativeFallbackBlocks", s.ConservativeFallbackBlocks);
  putInt(out, "failedRenderedBlocks", s.FailedRenderedBlocks);
  return out;
}

Json ToJson(const RenderDocument& d) {
  Json out = Json::object();
  out["schemaVersion"] = d.SchemaVersion;
  out["sourceFile"] = d.SourceFile;
  out["imageWidth"] = d.ImageWidth;
  out["imageHeight"] = d.ImageHeight;
  out["coordinateTransform"] = ToJson(d.Transform);
  putText(out, "ocrBackend", d.OCRBackend);
  // These three lists are left out when empty, unlike "blocks", so a reader must expect the keys
  // to be missing.
  putList(out, "structuralParents", d.StructuralParents);
  putList(out, "sourceGeometries", d.SourceGeometries);
  putList(out, "collisions", d.Collisions);
  // Uses listJson directly so that a reader can loop over the blocks without testing for null
  // first.
  out["blocks"] = listJson(d.Blocks);
  // Holds the same record type as "skippedBlocks" but follows the other rule: no duplicates, no
  // key.
  putList(out, "deduplicatedBlocks", d.DeduplicatedBlocks);
  out["skippedBlocks"] = listJson(d.SkippedBlocks);
  out["warnings"] = listJson(d.Warnings);
  putList(out, "blockFates", d.BlockFates);
  out["pipelineMetrics"] = ToJson(d.PipelineMetrics);
  out["layoutDiagnostics"] = ToJson(d.LayoutDiagnostics);
  out["cleanupDiagnostics"] = ToJson(d.CleanupDiagnostics);
  return out;
}

// Builds the full JSON tree in memory before writing it. The document is only read, so the plan
// can be dumped at any stage, as it stands then.
std::string MarshalRenderDocument(const RenderDocument& document) {
  std::string out = base::Write(ToJson(document), {.indent = 2, .escape_html = false});
  out += '\n';
  return out;
}

}  // namespace quorvanta::render
