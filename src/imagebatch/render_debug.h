// The render debug files of one picture in a debug job: the source, the cleanup masks, the
// cleanup overlay, the cleaned and the final picture, the layout and render-candidate views,
// and the render document. A file that cannot be written only adds a recoverable error entry.
#pragma once

#include <string>

#include "base/context.h"
#include "base/result.h"
#include "cleanup/cleanup.h"
#include "imagebatch/debug.h"
#include "imagebatch/jobs.h"
#include "imaging/image.h"
#include "render/document.h"

namespace quorvanta::imagebatch {

// Blends the colour, with its A as the blend weight, into the red, green and blue of every
// pixel whose mask value is set; alpha stays. An empty mask changes nothing.
void overlayMask(imaging::RGBAImage& target, const imaging::GrayImage& mask, debugColor colour);

// "<id>-P<preferred>-F<size>-L<lines>-S<score>" with "-E" for an expanded box and "-R" for a
// reduced font, the figures rounded half to even.
std::string layoutLabel(const render::RenderBlock& block);

// The source with the cleanup masks blended in and every cleanup region outlined.
base::Status writeCleanupDebug(const base::Context& ctx, const imaging::RGBAImage& source,
                               const render::RenderDocument& document,
                               const cleanup::CleanupDiagnostics& diagnostics,
                               const std::string& path, int jpegQuality);
// The final picture with each block's word, line, source, cleanup and text boxes and its label.
base::Status writeLayoutDebug(const base::Context& ctx, const imaging::RGBAImage& rendered,
                              const render::RenderDocument& document, const std::string& path,
                              int jpegQuality);
// The source with the source geometries, the text boxes of the blocks and the skipped blocks.
base::Status writeRenderCandidatesDebug(const base::Context& ctx, const imaging::RGBAImage& source,
                                        const render::RenderDocument& document,
                                        const std::string& path, int jpegQuality);

// Writes the twelve render debug files of the file into the job's debug folder when the job is
// a debug job; each failure other than the cancellation becomes a recoverable error entry.
void renderDebugArtifacts(const base::Context& ctx, jobService& service, batchJob& job,
                          const JobFileReport& report, const imaging::RGBAImage& source,
                          const imaging::RGBAImage& cleaned, const imaging::RGBAImage& rendered,
                          const render::RenderDocument& document,
                          const cleanup::CleanupStats& stats);

}  // namespace quorvanta::imagebatch
