/*
 * Builds the Markdown model card that goes into the stores and beside them, and the cost table the
 * card can include. Each section has a helper that appends to one shared string stream, and
 * modelCard calls them in reading order. Whether some type has a trained network decides the
 * title, the introduction and which sections and limits appear. costTable runs separately and
 * beforehand: its text reaches the card as the architecture input. Much of the prose is fixed,
 * with figures that restate constants held elsewhere, so a change to those constants may need an
 * edit here.
 */
#include "tavixsdk/tavixInfer/inference/tools/modelCard.h"

#include <algorithm>
#include <filesystem>
#include <iomanip>
#include <sstream>
#include <string_view>

#include "tavixsdk/tavixInfer/inference/tools/gelOptics.h"
#include "tavixsdk/tavixInfer/inference/tools/onnxGraph.h"
#include "tavixsdk/tavixInfer/inference/tools/trainedNetworks.h"
#include "tavixsdk/utils/text.h"

namespace tavixsdk::tavixInfer::reference {

namespace {

// The entry names are literals that must match what the store writer adds: the kind names with
// -240x144.onnx, multi-160x96.onnx or multi-160x96.rknn, and model_card. Nothing here opens a
// store, so a renamed entry would leave the card wrong without an error.
void stores(std::ostringstream& md, const CardInputs& in) {
  md << "## Stores\n\n"
     << "| File | Entries | Runtime |\n|---|---|---|\n";
  for (const auto& m : in.models) {
    // The store writer lowercases the type name with the same function to make its file names, so
    // the table shows the names as they are on disk.
    const std::string lower = utils::asciiLower(m.name);
    // One type gives one row for the ONNX store and one shared row for the two NPU files, which
    // are saved from the same database and so hold the same entries.
    md << "| " << lower << ".edb | depth-240x144.onnx, diff-240x144.onnx, flow-240x144.onnx, "
       << "multi-160x96.onnx, model_card | ONNX Runtime |\n"
       << "| " << lower << ".8redb, " << lower << ".redb | multi-160x96.rknn, model_card | "
       << "the kit's NPU stand-in only |\n";
    // Depends on the caller's flag alone; the Torch stores are made by another tool, and their
    // presence is not checked.
    if (in.torch_stores) {
      md << "| " << lower << ".tedb | depth-240x144.onnx-fp16.pth, diff-240x144.onnx-fp16.pth, "
         << "flow-240x144.onnx-fp16.pth (each with .config and .is_fused), model_card | "
         << "LibTorch (the kit's PyTorch engine) |\n";
    }
  }
  // The leading newline leaves a blank line after the last row, which ends the Markdown table;
  // without it this paragraph would be taken as another row.
  md << "\nThe `.rknn` entries are the kit's own container (an ONNX model with channels-last "
        "float32 inputs); they run only on the kit's stand-in for the NPU runtime, never "
        "on a real RK3588 or RK3576 NPU.\n\n";
  if (in.torch_stores) {
    md << "The `.tedb` entries hold the same networks in the PyTorch engine's form: network "
          "descriptions of the kit's layer catalogue (the `.config` entries) with the same "
          "weights, fused and rounded to float16.\n\n";
  }
}

// Fixed text, the same for every card. Sizes in prose are width x height (144 x 240, 96 x 160),
// while entry names put height first (240x144, 160x96). The division by 60 restates
// optics::kFlowUnitPx by hand, so the two must be changed together.
void interfaces(std::ostringstream& md) {
  md << "## What every network takes and gives\n\n"
     << "All take half-precision inputs (the `.rknn` variant: float32, channels last), cast "
        "them to float at once and give float32 outputs; ONNX opset 17. Images are the rectified "
        "frame's BGR over 255, resized to the inference size (144 x 240 for the split networks, "
        "96 x 160 for the all-in-one network), whatever the type's rectified size.\n\n"
     << "- **diff** (`image` -> `image_plain`): the frame without its marker dots.\n"
     << "- **depth** (`image_diff` -> `image_depth`, mm, positive pressed in): the indentation "
        "from the enhanced difference of the marker-free frame and the reference's.\n"
     << "- **flow** (`image_ref`, `image_deform` -> `flow`): from the reference and current marker "
        "masks, channels 0 and 1 the markers' motion (current minus reference) in pixels of the "
        "type's rectified frame divided by 60, channel 2 a coarse depth (mm) from the markers.\n"
     << "- **multi-160x96** (`image`, `img_ref`, `img_ref_binary` -> `img_marker_free`, "
        "`img_obj_enhance`, `img_deform_binary`, `img_depth`, `flow`): all of these plus the "
        "graph's enhancement and marker mask (the type's binary threshold).\n\n";
}

// Which networks of each type are trained, when some are not.
void trainedKinds(std::ostringstream& md, const TrainedKinds& trained) {
  // A type counts as complete when it has three kinds, the number of names in the loop below; a
  // fourth kind would need both places changed. When every type is complete the section is left
  // out altogether.
  bool all = true;
  for (const auto& [type, kinds] : trained) all = all && kinds.size() == 3;
  if (all) return;
  md << "Some networks are still the analytic reference networks (described below):\n\n"
     << "| Type | Trained | Analytic |\n|---|---|---|\n";
  for (const auto& [type, kinds] : trained) {
    std::string on, off;
    // Walking a fixed list rather than the type's own gives the same order in every row. With
    // kinds holding diff and depth, the Trained cell reads "depth, diff" and the Analytic cell
    // "flow".
    for (const char* kind : {"depth", "diff", "flow"}) {
      const bool is = std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
      // A reference to whichever string this kind belongs in, so one append line serves both; the
      // separator is added only once that string has content.
      std::string& list = is ? on : off;
      list += (list.empty() ? "" : ", ") + std::string(kind);
    }
    // An empty list is shown as a dash, so the cell is visibly filled when a type has all or none
    // of its kinds trained.
    md << "| " << type << " | " << (on.empty() ? "-" : on) << " | " << (off.empty() ? "-" : off) << " |\n";
  }
  md << "\n";
}

// Markdown of another's placed inside a "##" section: its headings two
// levels down (the trainer's summary starts with a title of its own), its
// last line ended.
std::string underSection(const std::string& text) {
  // Works line by line: "# Title" becomes "### Title" and "## Part" becomes "#### Part". The test
  // looks only at the first character, so any line that starts with a hash is shifted, including
  // one inside a code block. Empty text stays empty.
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    // A last line without a newline runs to the end of the text. It still gets one on output, so
    // "a" and "a\n" both give "a\n".
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + at, end - at);
    if (line.starts_with('#')) out += "##";
    out.append(line);
    out += '\n';
    // Steps over the newline. After an unterminated last line this is one past the size, which the
    // loop condition also treats as the end.
    at = end + 1;
  }
  return out;
}

// Describes the training data in fixed text, then adds the two optional parts. The ranges named
// here (0 to 3 contacts, 1.5 mm, 20 px, 10 degrees) are also the bounds that limits() warns about,
// so both texts must change together.
void training(std::ostringstream& md, const std::optional<std::string>& summary,
              const std::optional<std::string>& architecture) {
  md << "## Trained networks: data and architecture\n\n"
     << "The shipped networks are **trained**, on synthetic frames only: the kit's scene "
        "generator (`tools/synth`, `sceneGen.h`) renders random presses on each sensor type's gel "
        "with the kit's optical model (three coloured Lambertian lights, the type's marker lattice "
        "with dots whose apparent area grows with the indentation), then the frame's exposure, "
        "white balance and noise and a JPEG round trip. A scene holds 0 to 3 contacts (none: a rest "
        "frame) of spheres, standing and lying cylinders, flat punches with rounded rims, cones "
        "and ridges or edges, 0 to 1.5 mm deep, anywhere on the gel including its edges, sliding "
        "up to 20 px and turning up to 10 degrees; the truth kept with each frame is its depth "
        "map, the in-plane displacement of every point of the gel, the contact centres and the "
        "resultant's direction. Scenes are pure functions of (type, split, index) with fixed "
        "seeds. The held-out split never shares a seed, an indenter size band, a place on the "
        "gel (alternate cells of a checkerboard) or an indenter kind (the ring is held out) with "
        "the training split.\n\n";
  // The summary's headings are moved down so that its own title does not close this section. The
  // extra newline leaves a blank line before whatever follows.
  if (summary) {
    md << underSection(*summary) << '\n';
  } else {
    md << "(This build was given no training summary: the counts, seeds and architecture are "
          "in tools/train.)\n\n";
  }
  // The cost table comes without a heading, so it gets one here at the third level, inside this
  // section. When costTable returned nothing, the heading is left out as well.
  if (architecture) md << "### Architecture and cost\n\n" << underSection(*architecture) << '\n';
}

// The flag says whether these networks are the ones in the stores or only a comparison. It changes
// the heading and the opening paragraph; the account of how each network works is the same in both
// cases.
void analytic(std::ostringstream& md, bool shipped) {
  // Kernel sizes, sigma, cell sizes, reach, sharpness, prior and cover are streamed from
  // Parameters, and the marker growth from the optics header, so they follow the code. The light
  // angles, the gain of 2.5 and the 110/255 grey are typed in and restate kLights, kEnhanceGain
  // and kEnhanceGrey, so they need editing by hand when those change.
  md << (shipped ? "## The networks: analytic reference networks\n\n"
                 : "## The analytic reference networks (for comparison)\n\n")
     << (shipped ? "The model stores beside this file hold **analytic reference networks**: small "
                   "networks whose weights are set by hand from a simple optical model of the gel. "
                   "They are **not trained** and **not calibrated for any real sensor**. They give "
                   "every road of the kit (the split and all-in-one processing graphs, all three "
                   "engines' interfaces) real networks with the expected names, channels and layouts, "
                   "so the kit runs and can be tested end to end. Replace them with trained networks "
                   "for real measurements.\n\n"
                 : "Before the trained networks the stores held **analytic reference networks**, "
                   "whose weights are set by hand from a simple optical model of the gel: **not "
                   "trained**, **not calibrated for any real sensor**. They stay buildable beside "
                   "the trained ones, with the same names, inputs and outputs, so the evaluation "
                   "below compares both.\n\n")
     << "- **diff**: grey closing (max-pool and negate, twice, " << Parameters::kClosingSize << " x "
     << Parameters::kClosingSize << ") removes the dark marker dots, then a " << Parameters::kBlurSize << " x "
     << Parameters::kBlurSize << " Gaussian (sigma " << Parameters::kBlurSigma
     << ", edges replicated): dots go, smooth shading stays.\n"
     << "- **depth**: three coloured lights (blue, green, red at azimuths 90, 210, 330 degrees, "
        "elevation 35) shade the gel; linearised Lambertian shading gives dI_c ~ -l_c . grad d. A "
        "1 x 1 convolution with the light matrix's pseudo-inverse (undoing the enhancement's x2.5 "
        "and 110/255) recovers grad d; averaged on a grid "
     << Parameters::kDepthCell
     << " times coarser, a Poisson-Green kernel reaching across the whole grid (a shorter one "
        "would give every depth map zero volume) integrates it; bilinear resizing brings it back to "
        "the input size, a rectified pixel taken as the type's pixel scale (per type, below).\n"
     << "- **flow**: each mask, upsampled twice, passes one stem of four convolutions with SiLU "
        "(the Torch form's correlation input) whose one live channel is a monotone function of the "
        "mask's 2 x 2 mean, blurred 1-2-1 both ways at the last one; the current features are "
        "correlated with the reference features shifted by every displacement within +-"
     << Parameters::kFlowReach << " pooled pixels, averaged over " << Parameters::kFlowCell
     << "-pixel cells and divided by their length over the displacements; a soft-argmax of "
     << Parameters::kFlowSharpness << " times that with a small-motion prior (" << Parameters::kFlowPrior
     << " per pooled pixel squared) gives channels 0 and 1. Channel 2 is a coarse depth from the "
        "local change of marker cover (current minus reference, over a nominal cover of "
     << Parameters::kFlowCover << "; area grows by " << optics::kMarkerAreaGrowthPerMm
     << " per mm). Reach: about +-4 inference pixels of motion.\n"
     << "- **multi-160x96**: all of these plus the graph's enhancement and marker mask. The mask "
        "depends on `image` only.\n\n"
     << "Known shortcomings, measured below: the linearised shading reads about half the true "
        "depth; camera noise alone gives depth at rest; the marker channel's masks barely change "
        "under a press on 144 x 240 inference images.\n\n";
}

// The first flag chooses between the long list for trained networks and a single bullet for
// analytic ones. The second matters only within the trained list, where it picks the bullet on the
// all-in-one network: made of networks trained at its own size, or running the 144 x 240 ones on
// resized values.
void limits(std::ostringstream& md, bool trained, bool combined_trained) {
  md << "## What they cannot do\n\n";
  if (trained) {
    md << "- **Synthetic gel only.** Every frame the networks saw was rendered by the kit's own "
          "optical model. A real sensor's gel, lighting, markers, lens and camera differ in ways the "
          "renderer does not model (specular reflection, shadows, ageing gel, dust, real "
          "rectification residue): real sensors need networks trained on their own recordings. The "
          "figures below say how the networks do on the renderer's scenes, nothing about a real gel.\n"
       << "- What the generator never makes was never learnt: indentations deeper than 1.5 mm, "
          "more than three contacts, shear beyond 20 px or twist beyond 10 degrees, soft or "
          "rolling indenters, a gel that slips under the indenter; lighting drifted against the "
          "reference by more than 20 % in exposure, 8 % in a channel's white balance or a 6 % ramp "
          "across the frame, the whole range the output must hold (half the training scenes drift all "
          "of these at once by half their most or more: drawn one at a time they almost never meet near "
          "the range's corner, where the depth network read the whole gel's shading as a press); a "
          "marker lattice whose pitch lies more than 7 % off the calibration's. "
          "The held-out set drifts and moves the lattice beyond that, and the targets' table shows "
          "how far the output holds there.\n"
       << "- The gel's surface relaxes outside a contact over an elastic halo of up to 1 mm (the kit's "
          "gel layer); two in five training scenes press a gel whose halo is shorter, down to none (the "
          "surface follows the indenter out to the rest surface, as on the kit's own press recording), "
          "so that a dent with a sharper rim is not read deeper. A flat-ended cylinder or punch is "
          "always pressed into the kit's gel: without a halo its rim would be a cliff whose height no "
          "shading shows.\n"
       << "- Each type's depth network learns its map alone (`FineDepth`, what `Depth` is without "
          "markers) and the blend the graph makes of it with that type's coarse depth (the flow "
          "network's channel 2) at the type's `fineness` alike, and the flow network learns the coarse "
          "depth on its own: neither path is taught to make up for the other's error. Twin frames "
          "(one scene filmed twice: camera noise of its own, for every other twin the light drifted "
          "again across training's range) are taught to read alike, the depth network's map and "
          "blend as well as the coarse depth, as a static press and a press under moving light must. "
          "The targets' table gives each path's own figures; a `fineness` other than the type's own "
          "weighs the paths otherwise.\n"
       << "- The coarse depth reads the contact's shape as well as its depth: from the markers alone, its "
          "peak comes out shallow under a cone or a sphere, whose apex only a marker or two sample, and deep "
          "under a flat punch or a standing cylinder, whose whole face moves many markers alike (the table of "
          "each path's bias by what pressed, under the targets'). Its median bias over a set is that of the "
          "set's mix of kinds; pressed by one kind alone it reads that kind's bias, and the output scales, one "
          "factor per path, cannot mend it. The fine depth and the blend depend on the shape far less.\n"
       << "- **Light that has moved since the reference was taken.** Training drifts the light over the "
          "whole range above, yet on scenes it never saw a rest frame under strong drift can still read a "
          "press where nothing touches, with the force of a real press or more, and a press under drift "
          "can read tens of percent deeper or shallower than without it (the targets' table, its drift "
          "columns, per type and path). Two causes are measured. The marker-free and depth networks pad "
          "their convolutions with zeros: at rest the depth network's input is an even grey that the moved "
          "light lifts or lowers, so against the padding it steps at the frame's edge, and the network reads "
          "that step as shading. And where the marker-free image comes out a grey level or two off, pixels "
          "of the marker mask flip, which the coarse depth reads as dots grown under a press. Take a new "
          "reference (`Sensor::resetReferenceImage`, with nothing touching the gel) once the light has "
          "moved.\n"
       << "- **A press held still is read a little unsteadily.** The coarse depth's only cue is the size of "
          "the dots in two binary marker masks: camera noise that flips one pixel of a dot's edge changes "
          "it. On a press held still it moves by several percent from frame to frame where the fine depth "
          "holds to about half a percent (the targets' table, its hold columns), and `Depth` carries "
          "(1 - `fineness`) of it.\n"
       << "- The flow network's motion is the markers' motion moved half a pixel away from zero (below "
          "half a pixel: doubled), so that the marker tracker's truncation to whole pixels gives the "
          "nearest whole pixel; `Flow` read as a motion carries that half pixel.\n"
       << "- Frames that look unlike the rendered gel are read as the networks learnt it, not as "
          "the optics say: a hand-drawn lattice of dots moved 8 px as a whole reads 10.5-12 px of "
          "marker shift (the graph's own tests judge its plumbing with the analytic networks for "
          "that reason).\n"
       << (combined_trained
               ? "- The all-in-one network (the NPU form) is made of its own marker-free, depth and flow "
                 "networks, trained on the same scenes at 96 x 160 (the frames, enhanced images and marker "
                 "masks at that size): it sees the gel at two thirds of the split networks' resolution, where "
                 "a marker dot is 2 to 3 pixels wide, and its figures in the table above fall short of the "
                 "split graph's where that resolution shows (the depth peak and volume, which the coarse depth "
                 "from the markers feeds).\n"
               : "- The all-in-one network (the NPU form) is handed 96 x 160 frames and runs the networks "
                 "trained at 144 x 240 on them resized. Its fine depth reads as the split graph's, but the "
                 "marker masks reach the flow network as 96 x 160 binary images (the reference mask is "
                 "kept at that size between frames), which lose most of what the dots' size and place "
                 "tell: its coarse depth, its marker shift and its blended depth fall short of the split "
                 "graph's in the table above. Networks trained at 96 x 160 would be needed to close it.\n");
  } else {
    md << "- **Not trained, not calibrated.** Hand-set from a linearised optical model; no real "
          "sensor and no rendered scene tuned them.\n";
  }
  // These bullets hold whichever networks are shipped, since they come from the force model, the
  // tracker and the one-store-per-type layout. They continue the list begun above, so no blank
  // line is written between.
  md << "- Forces are the force model's, from Depth and the marker grid, in uncalibrated units "
        "(the calibration's factors are 1); the lateral share in pure presses is what the force "
        "model makes of the estimated displacements. Fed the true depth and displacement, the "
        "force model itself leans some pure presses (near the gel's rim, on its slopes); the "
        "evaluation lists that floor beside the networks' figures.\n"
     << "- The marker grid moves in whole pixels (the tracker truncates), so shears of a few pixels "
        "are read coarsely.\n"
     << "- One network set per sensor type, at its rectified size; a type without a store has "
        "none.\n\n";
}

}  // namespace

// Puts the sections together in an order their wording relies on: the analytic section says its
// shortcomings are measured below, and the limits refer to the table above, so the scores have to
// stay between the two.
std::string modelCard(const CardInputs& in) {
  bool trained = false;
  // The caller lists every type, including those with no trained network, so a non-empty outer
  // list proves nothing. One type with one kind is enough to make this a card for trained
  // networks.
  for (const auto& [type, kinds] : in.trained) trained = trained || !kinds.empty();
  std::ostringstream md;
  md << (trained ? "# Model card: the kit's trained networks\n\n"
                 : "# Model card: the kit's reference networks\n\n");
  if (trained) {
    md << "The model stores beside this file hold networks **trained on synthetic frames** of "
          "each sensor type's gel, rendered by the kit itself; see \"What they cannot do\" before "
          "using them on a real sensor.\n\n";
  }
  // Needed only in a mixed build. With nothing trained, the analytic section already says that all
  // the networks are reference ones.
  if (trained) trainedKinds(md, in.trained);
  stores(md, in);
  interfaces(md);
  if (trained) training(md, in.training, in.architecture);
  // Present in both cards, but as the main description only when nothing is trained.
  analytic(md, !trained);
  md << "## How they score on scenes they never saw\n\n";
  // The evaluation text goes in unchanged, without the heading shift used for the training
  // summary, so its headings must already suit a place under a second-level section.
  if (in.evaluation) {
    // The last line of the evaluation is ended if it was not, then one more newline makes the
    // blank line that the next heading needs. The empty test comes first because back() must not
    // be called on an empty string.
    md << "Measured by `tavix_evaluate_networks` (tools/evaluate), which replays the scenes "
          "through a `Sensor` with each engine at the calibration's defaults and judges the "
          "outputs against the renderer's truth.\n\n"
       << *in.evaluation << (in.evaluation->empty() || in.evaluation->back() == '\n' ? "" : "\n") << '\n';
  } else {
    md << "No evaluation was included in this build.\n\n";
  }
  limits(md, trained, in.combined_trained);
  md << "## Per type\n\nThe pixel scale is the force model's: one constant per type that the optics, the scene "
        "generator, the networks' training and the force model all use.\n\n"
        "| Type | Rectified frame | Pixel scale, mm per pixel across x (u) / y (v) | Gel spanned, mm | "
        "Binary threshold |\n|---|---|---|---|---|\n";
  for (const auto& m : in.models) {
    // Looked up by the type's name, so the card prints the same scale that the optics code uses
    // under this alias and not a copy stored in the model.
    const optics::PixelScale px = optics::rectifiedPixelMm(m.name);
    // A separate stream, because setprecision stays in force: set on md, it would also change how
    // the binary threshold is printed. The scale gets six significant digits and the span four, so
    // 0.0625 mm over 240 pixels gives a span of 15.
    std::ostringstream scale;
    scale << std::setprecision(6) << px.x << " / " << px.y << " | " << std::setprecision(4)
          << px.x * m.rectified_width << " x " << px.y * m.rectified_height;
    md << "| " << m.name << " | " << m.rectified_width << " x " << m.rectified_height << " | " << scale.str()
       << " | " << m.binary_threshold << " |\n";
  }
  return md.str();
}

// The card for a build with nothing trained: the empty list makes every trained test false. The
// fields are filled by position, so this call depends on the order in which CardInputs declares
// them.
std::string modelCard(const std::vector<SensorModel>& models, bool torch_stores) {
  return modelCard(CardInputs{models, torch_stores, std::nullopt, std::nullopt, {}});
}

// As above, but with each type's trained kinds. No evaluation or training summary is passed, so
// the card carries the fallback sentences in their places.
std::string modelCard(const std::vector<SensorModel>& models, bool torch_stores, const TrainedKinds& trained) {
  return modelCard(CardInputs{models, torch_stores, std::nullopt, std::nullopt, trained});
}

// What each type's networks cost per frame, the analytic ones beside the
// trained ones, for the model card (Markdown); none when nothing is trained.
std::optional<std::string> costTable(const std::vector<trained::TypeNetworks>& networks) {
  // Either sort of trained network is enough, the split ones or those made for the all-in-one
  // size. An empty list of types also ends here and gives no table.
  bool any = false;
  for (const auto& n : networks) any = any || !n.trained.empty() || !n.combined.empty();
  if (!any) return std::nullopt;
  // Three decimals of a billion: 1,234,567,890 becomes 1.235, and anything under half a million
  // shows as 0.000.
  auto giga = [](std::int64_t n) {
    std::ostringstream s;
    s << std::fixed << std::setprecision(3) << static_cast<double>(n) / 1e9;
    return s.str();
  };
  std::ostringstream md;
  // The architecture as each kind's description says it in its opening
  // comment (the descriptions are the same for every type).
  for (const auto& kind : trained::kinds()) {
    // Takes the first type that has this kind trained and stops there, so each kind is described
    // once. A kind that no type has trained gets no line.
    for (const auto& n : networks) {
      if (!n.isTrained(kind)) continue;
      const trained::CatalogueNetwork& net = n.trained.at(kind);
      std::istringstream in(net.descriptionText());
      std::string said;
      int layers = 0;
      bool opening = true;
      for (std::string line; std::getline(in, line);) {
        // Only the unbroken run of comment lines at the top counts as the description; the first
        // other line, even a blank one, ends it. Leading hashes and spaces are cut and the pieces
        // joined by one space, so "# one" and "# two" give "one two". A line of hashes alone adds
        // nothing but does not end the run.
        if (opening && line.starts_with('#')) {
          const std::size_t from = line.find_first_not_of("# ");
          if (from != std::string::npos) said += (said.empty() ? "" : " ") + line.substr(from);
          continue;
        }
        opening = false;
        // Counts lines by their exact start, two spaces, a dash, a space and a bracket, so the
        // count relies on the descriptions writing one layer per line with that indent.
        if (line.starts_with("  - [")) ++layers;
      }
      // Only the last part of the path is shown, which keeps the build machine's directories out
      // of a card that is shipped.
      md << "- **" << kind << "** (`" << std::filesystem::path(net.descriptionName()).filename().string() << "`, "
         << layers << " layers of the catalogue): " << said << "\n";
      break;
    }
  }
  md << "\nWhat each network costs per frame at 144 x 240: its weights (every floating-point value of "
        "the ONNX network, the processing steps' constants included; for a trained network also "
        "the count it was trained with, before batch norms and re-parameterisable branches were "
        "folded) and the multiply-adds of its convolutions, in billions (floating-point "
        "operations: about twice as many). The trained networks' layers are the catalogue "
        "descriptions in tools/train/descriptions.\n\n"
     << "| Type | Network | Analytic: weights | Analytic: conv multiply-adds, G | Trained: weights (as "
        "trained) | Trained: conv multiply-adds, G |\n|---|---|---|---|---|---|\n";
  for (const auto& n : networks) {
    for (const auto& kind : trained::kinds()) {
      // The same model with an empty set of trained networks makes kindNetwork fall back to the
      // analytic one, which gives a baseline for the same type and threshold.
      const reference::NetworkCost a = reference::networkCost(trained::kindNetwork({n.model, {}}, kind));
      md << "| " << n.model.name << " | " << kind << " | " << a.weights << " | " << giga(a.conv_multiply_adds)
         << " | ";
      // The analytic cells are already written at this point, so the row still has to be closed
      // with two filled cells before moving on.
      if (!n.isTrained(kind)) {
        md << "- | - |\n";
        continue;
      }
      const trained::CatalogueNetwork& net = n.trained.at(kind);
      // Counts the parameters named by the description rather than those in the exported network,
      // since folding branches and batch norms changes the number. Entries that are not float32
      // are left out. A 16 x 3 x 3 x 3 kernel adds 432 and a bias of 16 adds 16; an empty shape
      // counts as one value.
      std::int64_t as_trained = 0;
      for (const auto& p : trained::CatalogueNetwork::parameters(net.descriptionText(), net.descriptionName())) {
        if (p.dtype != utils::DType::Float32) continue;
        std::int64_t count = 1;
        for (auto d : p.shape) count *= d;
        as_trained += count;
      }
      // The network's own figures: its plain form (the stores' form has other
      // kernels for some layers, and does fewer multiply-adds).
      const reference::NetworkCost t = reference::networkCost(
          trained::kindNetwork(n, kind, trained::WeightPrecision::Half, trained::GraphForm::Plain));
      md << t.weights << " (" << as_trained << ") | " << giga(t.conv_multiply_adds) << " |\n";
    }
  }
  // The all-in-one network as a whole (its plain form, as above): the analytic
  // one beside the one made of the trained networks.
  md << "\nThe all-in-one network (multi-" << trained::sizeName(trained::kCombinedHeight, trained::kCombinedWidth)
     << ", the NPU form) as a whole, the processing steps it carries included";
  // The sentence covers the whole table, so one type with networks trained at this size is enough
  // to choose the first wording, even if other rows lack them.
  bool combined = false;
  for (const auto& n : networks) combined = combined || !n.combined.empty();
  md << (combined ? "; its trained networks are trained at that size (descriptions `<kind>-"
                  : "; it runs the 144 x 240 networks on resized values (no `<kind>-")
     << trained::sizeName(trained::kCombinedHeight, trained::kCombinedWidth) << ".yaml`"
     << (combined ? " in tools/train/descriptions)" : " networks are trained)") << ":\n\n"
     << "| Type | Analytic: weights | Analytic: conv multiply-adds, G | Trained: weights | Trained: conv "
        "multiply-adds, G |\n|---|---|---|---|---|\n";
  for (const auto& n : networks) {
    // Both columns go through this one function, with the same size, input form, precision and
    // graph form, so their difference comes from the networks alone.
    const auto multi = [&](const trained::TypeNetworks& set) {
      return reference::networkCost(trained::multiNetwork(set, trained::kCombinedHeight, trained::kCombinedWidth,
                                                          reference::MultiInputs::HalfChannelsFirst,
                                                          trained::WeightPrecision::Half, trained::GraphForm::Plain));
    };
    // Unlike the table above, no row has dashes here: the right-hand figures are worked out for
    // every type, whether or not it has trained networks.
    const reference::NetworkCost a = multi({n.model, {}}), t = multi(n);
    md << "| " << n.model.name << " | " << a.weights << " | " << giga(a.conv_multiply_adds) << " | " << t.weights
       << " | " << giga(t.conv_multiply_adds) << " |\n";
  }
  return md.str();
}


}  // namespace tavixsdk::tavixInfer::reference
