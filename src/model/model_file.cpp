/*
 * Turns a model into one self-contained byte buffer and back, and moves that buffer to and from
 * disk. Encoding lists the distinct layers and schedules, picks the lowest version that holds what
 * they and the compile settings use, and then writes header, schedules, layers, network and
 * compile settings, with a checksum at the end. Decoding checks the header and checksum first,
 * then reads the sections in the same order and rebuilds each object through its kind's make.
 * Objects refer to each other by index, so sharing survives. Writer and reader must skip exactly
 * the same fields for a given version, since no field carries a tag.
 */
#include "model/model_file.hpp"

#include "layers/walk.hpp"
#include "model/byte_codec.hpp"
#include "model/checksum.hpp"
#include "model/kinds.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace velora::core {

const std::uint8_t model_file_magic[model_file_magic_size] = {0x89, 'B', 'R', 'X', '\r', '\n', 0x1A, '\n'};

namespace {

// Every kind's record, and the version holding it, is its declaration's
// (model/kinds.hpp); the format adds the regularizer record of no penalty,
// the step count's widths and the order of the sections.
constexpr std::uint8_t no_regularizer = 0;

// The magic, a 4-byte version and the 8-byte size of the whole file. check_header finds the
// version at model_file_magic_size and the size 4 bytes after it, and encode_model patches the
// size at that same offset, so a change here has to reach both.
constexpr std::size_t header_size = model_file_magic_size + 4 + 8;
constexpr std::size_t checksum_size = 4;
// The step count fields are unsigned but limited to what the signed type of the same width holds:
// 2147483647 still goes in the narrow field, 2147483648 needs the wide one.
constexpr std::uint64_t max_narrow_step_count = std::numeric_limits<std::int32_t>::max();
constexpr std::uint64_t max_wide_step_count = std::numeric_limits<std::int64_t>::max();

// decode_model also hands this prefix to the ByteReader, so that the reader's own errors and those
// of malformed read alike.
constexpr const char* malformed_prefix = "model file is malformed: ";

// Being noreturn, it can end a path that has no value to return, as the catch in made does.
[[noreturn]] void malformed(const std::string& detail) { throw std::invalid_argument(malformed_prefix + detail); }

// Both directions enforce the limit: encode_model before it writes anything, read_members and
// read_layers while they add up a file's records. A model that could be saved is therefore not
// refused for its size on loading.
[[noreturn]] void too_many_applications() {
    throw std::invalid_argument("the network's forward pass would run more than " +
                                std::to_string(max_layer_applications) +
                                " layers (containers shared at many places multiply), more than a model file holds");
}

// "DenseLayer, ReLULayer and Sequential": every kind of a category, for messages.
template <typename Kind>
std::string class_names(const std::vector<const Kind*>& kinds) {
    std::string names;
    // The first name is tested before the last, so a single kind gives its bare name without
    // "and"; two give "A and B".
    for (std::size_t i = 0; i < kinds.size(); ++i)
        names += (i == 0 ? "" : i + 1 == kinds.size() ? " and " : ", ") + std::string(kinds[i]->class_name);
    return names;
}

// The object's declaration, or std::invalid_argument naming the kinds the
// format holds ("only the SGD and Adam optimizers"): a kind of a program's
// own, or one the engine does not list.
template <typename Kind, typename Object>
const Kind& declared_kind(const Object& object, const std::vector<const Kind*>& kinds, const char* article,
                          const char* one, const char* many) {
    // Kinds are compared by address, so an object must return the very declaration that is in the
    // list. encode_model reaches this check through the version functions before it writes a byte,
    // which is why the write functions dereference kind() without testing it.
    const Kind* kind = object.kind();
    if (!kind || std::find(kinds.begin(), kinds.end(), kind) == kinds.end())
        throw std::invalid_argument("a model file holds only " + std::string(article) + class_names(kinds) + " " +
                                    (kinds.size() == 1 ? one : many));
    return *kind;
}

// ---------------------------------------------------------------- versions

// The newest version any declaration names: a reader takes every version up
// to it, so a kind whose record needs a new version makes the format grow.
std::uint32_t newest_file_version() {
    // Worked out on the first call and kept. It starts from the wide step count's version because
    // that change belongs to the format itself and is not read from a declaration here.
    static const std::uint32_t newest = [] {
        std::uint32_t version = model_file_wide_steps_version;
        auto settings = [&](const Span<Setting>& list) {
            for (const Setting& s : list) version = std::max(version, s.first_file_version);
        };
        for (const LayerKind* kind : layer_kinds()) {
            version = std::max(version, kind->file.first_version);
            settings(kind->settings);
        }
        for (const LossKind* kind : loss_kinds()) {
            for (const FileRecord& record : kind->file) version = std::max(version, record.first_version);
            settings(kind->settings);
        }
        for (const RegularizerKind* kind : regularizer_kinds()) {
            version = std::max(version, kind->file.first_version);
            settings(kind->settings);
        }
        for (const OptimizerKind* kind : optimizer_kinds()) {
            version = std::max(version, kind->file.first_version);
            settings(kind->settings);
            for (const StateList& list : kind->state) version = std::max(version, list.first_file_version);
            for (const ScheduleSlot& slot : kind->schedules) version = std::max(version, slot.first_file_version);
        }
        for (const ScheduleKind* kind : schedule_kinds()) {
            version = std::max(version, kind->file.first_version);
            settings(kind->settings);
        }
        return version;
    }();
    return newest;
}

// The lowest version holding every setting that is away from its default.
std::uint32_t settings_version(const Span<Setting>& settings, const SettingValues& values) {
    // A setting at its default never raises the version: an older file leaves it out and
    // read_settings fills the default in. If a setting is first held in version 3, a model that
    // leaves it alone can still be written in a lower version, while one that changes it needs 3.
    // A first_file_version of 0 marks a setting that is not written at all.
    std::uint32_t version = model_file_version;
    for (std::size_t i = 0; i < settings.size(); ++i)
        if (settings[i].first_file_version != 0 && !at_default(settings[i], values[i]))
            version = std::max(version, settings[i].first_file_version);
    return version;
}

// The lowest version holding every slot that holds a schedule.
std::uint32_t slots_version(const Span<ScheduleSlot>& slots, const std::vector<std::shared_ptr<Schedule>>& schedules) {
    // An empty slot asks for nothing, because read_schedule_references leaves a slot the version
    // does not hold as null.
    std::uint32_t version = model_file_version;
    for (std::size_t i = 0; i < slots.size(); ++i)
        if (schedules[i]) version = std::max(version, slots[i].first_file_version);
    return version;
}

// The record an object of a kind with several is written as: the one standing
// for a flag it has set, else the plain one.
const FileRecord& record_of(const Span<FileRecord>& records, const Declaration& kind, const SettingValues& values) {
    // The first record whose flag is set wins, and the fallback is records[0], so a declaration
    // with several records has to list its plain one first.
    for (const FileRecord& record : records)
        if (record.sets_flag && values[static_cast<std::size_t>(setting_index(kind, record.sets_flag))] != 0.0)
            return record;
    return records[0];
}

// ---------------------------------------------------------------- settings

// Writes, in order, the settings a file of `version` holds.
void write_settings(ByteWriter& out, const Span<Setting>& settings, const SettingValues& values,
                    std::uint32_t version) {
    for (std::size_t i = 0; i < settings.size(); ++i) {
        const Setting& setting = settings[i];
        // The same test stands in read_settings. If the two ever differ, every later field of the
        // file is read from the wrong offset.
        if (setting.first_file_version == 0 || setting.first_file_version > version) continue;
        switch (setting.type) {
            case SettingType::number:
            // Reals are stored in single precision, so a double that no float equals comes back
            // rounded: 0.1 returns as about 0.1000000015.
            case SettingType::number_or_none: out.f32(static_cast<float>(values[i])); break;
            case SettingType::flag: out.u8(values[i] != 0.0 ? 1 : 0); break;
            // Goes through int32 first because converting a negative real straight to an unsigned
            // type is undefined. A setting of -1 is written as 4294967295, and read_settings casts
            // it back to -1.
            case SettingType::integer: out.u32(static_cast<std::uint32_t>(static_cast<std::int32_t>(values[i]))); break;
            case SettingType::integers:
                out.count(values[i].integers.size());
                for (const int value : values[i].integers) out.u32(static_cast<std::uint32_t>(value));
                break;
        }
    }
}

// Accepts only 0 and 1, the two values the writer produces, so a reader that has lost its place is
// likely to stop here rather than take any nonzero byte as true.
bool read_flag(ByteReader& in, const std::string& what) {
    const std::uint8_t flag = in.u8(what);
    if (flag > 1) malformed(what + " is " + std::to_string(flag) + ", not 0 or 1");
    return flag == 1;
}

// The settings of a record of `version`: those the file holds, the record's
// flag set, every other one at its default. Messages name a setting after
// `owner`: "SGD momentum", "layer 3 alpha".
SettingValues read_settings(ByteReader& in, const Declaration& kind, const FileRecord& record, std::uint32_t version,
                            const std::string& owner) {
    // Starting from the defaults is what lets an older file omit newer settings: the loop
    // overwrites only what the version holds.
    SettingValues values = default_settings(kind);
    for (std::size_t i = 0; i < kind.settings.size(); ++i) {
        const Setting& setting = kind.settings[i];
        // Comes before the version test because a flag that the record byte stands for may have no
        // field of its own in the file, and would otherwise be skipped and lost.
        if (record.sets_flag && setting_index(kind, record.sets_flag) == static_cast<int>(i)) values[i] = 1.0;
        if (setting.first_file_version == 0 || setting.first_file_version > version) continue;
        const std::string what = owner + " " + setting.name;
        switch (setting.type) {
            case SettingType::number:
            case SettingType::number_or_none: values[i] = in.f32(what); break;
            case SettingType::flag: values[i] = read_flag(in, what + " flag") ? 1.0 : 0.0; break;
            case SettingType::integer: values[i] = static_cast<std::int32_t>(in.u32(what)); break;
            case SettingType::integers: {
                // The 4 is the number of bytes each listed integer takes.
                const std::uint32_t n = in.count(what + " count", 4);
                std::vector<int> list(n);
                for (int& value : list) value = static_cast<std::int32_t>(in.u32(what));
                values[i] = std::move(list);
                break;
            }
        }
    }
    return values;
}

// A maker's refusal is the file's fault.
template <typename Make>
auto made(Make&& make) {
    // Translates only std::invalid_argument, the way a maker refuses its values. Anything else,
    // such as std::bad_alloc, passes through unchanged, so running out of memory is not reported
    // as a malformed file.
    try {
        return make();
    } catch (const std::invalid_argument& e) {
        malformed(e.what());
    }
}

// The kind of `kinds` whose record (one of its records, for a loss) is `byte`,
// with that record; null when none has it.
template <typename Kind>
std::pair<const Kind*, const FileRecord*> kind_of_record(const std::vector<const Kind*>& kinds, std::uint8_t byte) {
    for (const Kind* kind : kinds) {
        // A loss declares a list of records while the other kinds declare one, so the two shapes
        // need separate code at compile time. The returned record points into the declaration and
        // is not a copy.
        if constexpr (std::is_same_v<Kind, LossKind>) {
            for (const FileRecord& record : kind->file)
                if (record.record == byte) return {kind, &record};
        } else if (kind->file.record == byte) {
            return {kind, &kind->file};
        }
    }
    return {nullptr, nullptr};
}

// A category's record `byte` in a file of `version`: its kind and record.
template <typename Kind>
std::pair<const Kind*, const FileRecord*> read_record(std::uint8_t byte, const std::vector<const Kind*>& kinds,
                                                      const char* category, std::uint32_t version) {
    const auto found = kind_of_record(kinds, byte);
    if (!found.first) malformed("unknown " + std::string(category) + " kind " + std::to_string(byte));
    // encode_model never picks a version below that of a record it writes, so an older version
    // number beside a newer kind means the file contradicts itself.
    if (version < found.second->first_version)
        malformed(std::string(category) + " kind " + std::to_string(byte) + " exists only in version " +
                  std::to_string(found.second->first_version) + " files, not in version " + std::to_string(version));
    return found;
}

// ---------------------------------------------------------------- schedules

// Every distinct schedule of the model, the optimizer's slots first, then
// the layers' in their records' order, each with its index in the file's
// list; holders refer to a schedule by its index plus 1 (0: none).
struct ScheduleTable {
    // The pointers are borrowed from the model, which must outlive the table. Keying by address
    // gives a schedule held by several slots one entry, so that after loading those slots share
    // one object again.
    std::vector<Schedule*> schedules;
    std::unordered_map<const Schedule*, std::uint32_t> reference;
};

void write_schedule_references(ByteWriter& out, const ScheduleTable& table, const Span<ScheduleSlot>& slots,
                               const std::vector<std::shared_ptr<Schedule>>& schedules, std::uint32_t version) {
    // The table has to come from the same model, since at() throws for a schedule it does not
    // list. The third schedule in the list is written as 3, and the reader takes listed[2]; an
    // empty slot is written as 0.
    for (std::size_t i = 0; i < slots.size(); ++i)
        if (slots[i].first_file_version <= version) out.u32(schedules[i] ? table.reference.at(schedules[i].get()) : 0);
}

// The schedules a holder's slots name, as far as the version holds them.
std::vector<std::shared_ptr<Schedule>> read_schedule_references(ByteReader& in,
                                                                const std::vector<std::shared_ptr<Schedule>>& listed,
                                                                const Span<ScheduleSlot>& slots, std::uint32_t version,
                                                                const std::string& owner) {
    std::vector<std::shared_ptr<Schedule>> schedules(slots.size());
    for (std::size_t i = 0; i < slots.size(); ++i) {
        if (slots[i].first_file_version > version) continue;
        const std::string what = owner + " " + slots[i].name;
        const std::uint32_t reference = in.u32(what);
        // A reference equal to the size is valid because references start at 1: with two schedules
        // listed, 0, 1 and 2 pass and 3 is refused.
        if (reference > listed.size())
            malformed(what + " is schedule " + std::to_string(reference) + ", but the file lists " +
                      std::to_string(listed.size()));
        if (reference != 0) schedules[i] = listed[reference - 1];
    }
    return schedules;
}

// Its record byte, its settings and its position: a count as u64, a real as f64.
void write_schedule(ByteWriter& out, const Schedule& schedule, std::uint32_t version) {
    const ScheduleKind& kind = *schedule.kind();
    out.u8(kind.file.record);
    write_settings(out, kind.settings, schedule.settings(), version);
    // The parts follow the order of kind.position, which read_schedules walks too. The position is
    // what lets a loaded schedule go on from where it stood instead of from its start.
    const SchedulePosition position = schedule.position();
    for (std::size_t k = 0; k < kind.position.size(); ++k) {
        if (kind.position[k].count)
            out.u64(static_cast<std::uint64_t>(position[k]));
        else
            out.f64(position[k]);
    }
}

ScheduleTable tabulate_schedules(Model& model) {
    ScheduleTable table;
    table.schedules = model.schedules_in_use();
    for (std::size_t i = 0; i < table.schedules.size(); ++i)
        table.reference.emplace(table.schedules[i], static_cast<std::uint32_t>(i + 1));
    return table;
}

// The lowest version that holds the schedules.
std::uint32_t schedules_version(const ScheduleTable& table) {
    std::uint32_t version = model_file_version;
    for (const Schedule* schedule : table.schedules) {
        // Called for its check as much as for the kind: a schedule the format cannot hold is
        // refused here, before write_schedule relies on its kind.
        const ScheduleKind& kind = declared_kind(*schedule, schedule_kinds(), "the ", "schedule", "schedules");
        version = std::max({version, kind.file.first_version, settings_version(kind.settings, schedule->settings())});
    }
    return version;
}

std::vector<std::shared_ptr<Schedule>> read_schedules(ByteReader& in, std::uint32_t version) {
    const std::uint32_t n = in.count("schedules", 1);
    std::vector<std::shared_ptr<Schedule>> schedules;
    schedules.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::string name = "schedule " + std::to_string(i + 1);
        const auto [kind, record] = read_record(in.u8(name + " kind"), schedule_kinds(), "schedule", version);
        const SettingValues settings = read_settings(in, *kind, *record, version, name);
        // The schedule is first made from its settings alone and then moved to its saved position.
        // Both steps run inside made, so a position that resume refuses with std::invalid_argument
        // is reported as a malformed file.
        std::shared_ptr<Schedule> schedule = made([&] { return kind->make(settings); });
        SchedulePosition position;
        for (const PositionPart& part : kind->position) {
            const std::string what = name + " " + part.name;
            position.push_back(part.count ? static_cast<double>(in.u64(what)) : in.f64(what));
        }
        made([&] {
            schedule->resume(position);
            return 0;
        });
        schedules.push_back(std::move(schedule));
    }
    return schedules;
}

// ---------------------------------------------------------------- layers

// Every distinct layer of the network, members before the containers holding
// them, each with its record index.
struct LayerTable {
    std::vector<Layer*> layers;
    std::unordered_map<const Layer*, std::uint32_t> index;
};

// Record indices are written as u32, hence the limit. The order of distinct_layers matters: with
// members listed before their containers, each index a container writes is lower than its own,
// which read_members insists on.
LayerTable tabulate(const std::vector<std::shared_ptr<Layer>>& roots) {
    LayerTable table;
    table.layers = distinct_layers(roots);
    if (table.layers.size() > std::numeric_limits<std::uint32_t>::max())
        throw std::invalid_argument("a model file holds at most 4294967295 layers");
    for (std::size_t i = 0; i < table.layers.size(); ++i)
        table.index.emplace(table.layers[i], static_cast<std::uint32_t>(i));
    return table;
}

// The lowest version that holds the network's layers.
std::uint32_t layers_version(const LayerTable& table) {
    std::uint32_t version = model_file_version;
    for (Layer* layer : table.layers) {
        const LayerKind& kind = declared_kind(*layer, layer_kinds(), "", "layer", "layers");
        version = std::max({version, kind.file.first_version, settings_version(kind.settings, layer->settings()),
                            slots_version(kind.schedules, layer->schedules())});
        // Factors have fields only from this version on. A network without any factors set can
        // stay in a lower version, where the reader leaves each parameter with the factor its
        // maker gave it.
        if (has_lr_factors(*layer)) version = std::max(version, model_file_blocks_version);
    }
    return version;
}

// Its record byte, its settings, its schedules, its parameters and state
// arrays, its parameters' learning-rate factors, its members' indices.
void write_layer(ByteWriter& out, const LayerTable& table, const ScheduleTable& schedules, Layer& layer,
                 std::uint32_t version) {
    const LayerKind& kind = *layer.kind();
    out.u8(kind.file.record);
    write_settings(out, kind.settings, layer.settings(), version);
    write_schedule_references(out, schedules, kind.schedules, layer.schedules(), version);
    // Arrays carry no names in the file, only their order, so own_arrays must list them as
    // arrays_held does for the reader. The factors that follow cover the parameters alone, not the
    // state arrays.
    for (const Node* array : own_arrays(layer)) out.array(array->value);
    if (version >= model_file_blocks_version)
        for (const Node* parameter : own_parameters(layer)) out.f32(parameter->lr_factor);
    if (!kind.container) return;
    out.count(layer.members().size());
    for (const auto& member : layer.members()) out.u32(table.index.at(member.get()));
}

// The two vectors run in parallel, indexed by record. applications[i] is how many layer
// applications one run of record i costs: 1 for a plain layer, the sum over its members for a
// container.
struct ParsedLayers {
    std::vector<std::shared_ptr<Layer>> layers;
    std::vector<std::uint64_t> applications;
};

// Members must be earlier records: that makes every structure a file can
// describe free of cycles.
std::vector<std::shared_ptr<Layer>> read_members(ByteReader& in, const ParsedLayers& parsed, std::size_t earlier,
                                                 const char* allowed, const std::string& name,
                                                 std::uint64_t& applications) {
    // Serves containers, where `earlier` is the container's own index, and the network's top-level
    // list, where it is the number of records. Counting matters because sharing multiplies: if
    // record 1 lists record 0 twice, record 2 lists record 1 twice and so on, record 30 stands for
    // 2^30 applications in a file of a few hundred bytes.
    const std::uint32_t n = in.count(name + " member indices", 4);
    std::vector<std::shared_ptr<Layer>> members;
    members.reserve(n);
    applications = 0;
    const std::string index_name = name + " member index";  // built once, not once per member
    for (std::uint32_t k = 0; k < n; ++k) {
        const std::uint32_t index = in.u32(index_name);
        if (index >= earlier) malformed(name + " lists layer " + std::to_string(index) + ", which is not " + allowed);
        members.push_back(parsed.layers[index]);
        applications = add_applications(applications, parsed.applications[index]);
    }
    if (applications > max_layer_applications) too_many_applications();
    return members;
}

// A learning-rate factor as the layers' setter takes it.
float read_lr_factor(ByteReader& in, const std::string& what) {
    const float factor = in.f32(what);
    // Written as a negated range so that NaN is refused as well: each comparison with NaN is
    // false, so the negation is true. Infinity fails the upper bound, and 0 is allowed.
    if (!(factor >= 0.0f && factor <= std::numeric_limits<float>::max()))
        malformed(what + " must be finite and not negative, got " + float_text(factor));
    return factor;
}

ParsedLayers read_layers(ByteReader& in, const std::vector<std::shared_ptr<Schedule>>& schedules,
                         std::uint32_t version) {
    // Each record takes at least its kind byte.
    const std::uint32_t n = in.count("layer records", 1);
    ParsedLayers parsed;
    for (std::uint32_t i = 0; i < n; ++i) {
        std::string name = "layer " + std::to_string(i);
        const std::uint8_t byte = in.u8(name + " kind");
        // Uses kind_of_record and not read_record so that both refusals can name the layer by its
        // index.
        const LayerKind* kind = kind_of_record(layer_kinds(), byte).first;
        if (!kind) malformed(name + " has unknown kind " + std::to_string(byte));
        if (version < kind->file.first_version)
            malformed(name + " has kind " + std::to_string(byte) + " (" + kind->class_name + "), which version " +
                      std::to_string(version) + " files do not hold");
        // From here on the messages also carry the kind's name, which is known only after its byte
        // has been checked.
        if (kind->file_name) name += " (" + std::string(kind->file_name) + ")";
        KindValues values;
        // Settings must be read before the arrays, because arrays_held uses them to decide which
        // arrays this layer has in the file.
        values.settings = read_settings(in, *kind, kind->file, version, name);
        std::vector<std::shared_ptr<Schedule>> slots =
            read_schedule_references(in, schedules, kind->schedules, version, name);
        for (const ArrayDecl* array : arrays_held(*kind, values.settings))
            values.arrays.push_back(in.array(name + " " + array->name));
        if (kind->arrays_problem)
            if (const std::string problem = kind->arrays_problem(values.arrays); !problem.empty())
                malformed(name + " " + problem);
        // Kept aside until the layer exists, since lr_factor belongs to the parameter nodes that
        // make creates. They are read here because the file puts them ahead of the member indices.
        std::vector<float> factors;
        if (version >= model_file_blocks_version)
            for (const ArrayDecl* parameter : arrays_held(*kind, values.settings, false))
                factors.push_back(read_lr_factor(in, name + " " + parameter->name + " learning-rate factor"));
        // Stands for a plain layer. For a container read_members replaces it with the sum over the
        // members, which is 0 for an empty one.
        std::uint64_t applications = 1;
        if (kind->container) {
            values.members = read_members(in, parsed, i, "an earlier layer", name, applications);
            // A residual block's addition is an application of its own (walk.hpp).
            if (kind->predict == PredictStep::combined && ++applications > max_layer_applications)
                too_many_applications();
        }
        std::shared_ptr<Layer> layer = made([&] { return kind->make(std::move(values)); });
        made([&] {
            layer->set_schedules(std::move(slots));
            return 0;
        });
        const std::vector<Node*> parameters = own_parameters(*layer);
        // Pairs by position, so the parameters arrays_held lists must match own_parameters in
        // number and order. In an older file factors is empty and the loop does nothing.
        for (std::size_t k = 0; k < factors.size(); ++k) parameters[k]->lr_factor = factors[k];
        parsed.layers.push_back(std::move(layer));
        parsed.applications.push_back(applications);
    }
    return parsed;
}

// ---------------------------------------------------------------- compile settings

// A step count the narrow field of version 1 cannot hold needs version 2's.
std::uint32_t optimizer_state_version(const OptimizerKind& kind, const OptimizerState& state) {
    std::uint32_t version = model_file_version;
    // Only an optimizer that counts steps can need the wide field. A state list raises the version
    // just when it holds arrays, because read_optimizer_state gives back an empty list for one
    // that the version does not hold.
    if (kind.counts_steps && static_cast<std::uint64_t>(state.step_count) > max_narrow_step_count)
        version = model_file_wide_steps_version;
    for (std::size_t k = 0; k < kind.state.size(); ++k)
        if (!state.arrays[k].empty()) version = std::max(version, kind.state[k].first_file_version);
    return version;
}

// The lowest version that holds the compile settings and the optimizer's state.
std::uint32_t compile_version(Model& model) {
    const Optimizer* optimizer = model.get_optimizer().get();
    // A model that was never compiled writes a single 0 flag, which the first version already
    // holds.
    if (!optimizer) return model_file_version;
    const OptimizerKind& optimizer_kind =
        declared_kind(*optimizer, optimizer_kinds(), "the ", "optimizer", "optimizers");
    std::uint32_t version =
        std::max({optimizer_kind.file.first_version, settings_version(optimizer_kind.settings, optimizer->settings()),
                  slots_version(optimizer_kind.schedules, optimizer->schedules())});
    // Guarded by the same test as in write_compile_settings: state that will not be written must
    // not raise the version.
    if (model.optimizer_is_current())
        version = std::max(version, optimizer_state_version(optimizer_kind, optimizer->state()));
    const Loss& loss = *model.get_loss();
    const LossKind& loss_kind = declared_kind(loss, loss_kinds(), "the ", "loss", "losses");
    const SettingValues loss_settings = loss.settings();
    version = std::max({version, record_of(loss_kind.file, loss_kind, loss_settings).first_version,
                        settings_version(loss_kind.settings, loss_settings)});
    if (const Regularizer* regularizer = model.get_regularizer().get()) {
        const RegularizerKind& kind =
            declared_kind(*regularizer, regularizer_kinds(), "the ", "regularizer", "regularizers");
        version =
            std::max({version, kind.file.first_version, settings_version(kind.settings, regularizer->settings())});
    }
    return version;
}

// The step count and the lists the version holds: one count for all lists
// (the parameters'; 0 when the optimizer keeps none), then each list's arrays.
void write_optimizer_state(ByteWriter& out, const OptimizerKind& kind, const OptimizerState& state,
                           std::uint32_t version) {
    if (kind.counts_steps) {
        const auto step_count = static_cast<std::uint64_t>(state.step_count);
        // The narrowing cast loses nothing, because optimizer_state_version has already raised the
        // version for a count that does not fit.
        if (version < model_file_wide_steps_version)
            out.u32(static_cast<std::uint32_t>(step_count));
        else
            out.u64(step_count);
    }
    std::vector<const std::vector<Matrix>*> held;
    for (std::size_t k = 0; k < kind.state.size(); ++k)
        if (kind.state[k].first_file_version <= version) held.push_back(&state.arrays[k]);
    if (held.empty()) return;
    // The first held list's length stands for them all, so the lists must be equally long: the
    // reader takes this many arrays for each. Two lists of 4 arrays are written as the count 4
    // followed by 8 arrays.
    out.count(held.front()->size());
    for (const std::vector<Matrix>* list : held)
        for (const Matrix& m : *list) out.array(m);
}

void write_compile_settings(ByteWriter& out, Model& model, const ScheduleTable& schedules, std::uint32_t version) {
    const std::shared_ptr<Optimizer>& optimizer = model.get_optimizer();
    // The optimizer alone decides whether the model counts as compiled; the loss is dereferenced
    // below on the strength of it, while the regularizer may be null.
    if (!optimizer) {
        out.u8(0);
        return;
    }
    out.u8(1);
    const OptimizerKind& optimizer_kind = *optimizer->kind();
    out.u8(optimizer_kind.file.record);
    write_settings(out, optimizer_kind.settings, optimizer->settings(), version);
    write_schedule_references(out, schedules, optimizer_kind.schedules, optimizer->schedules(), version);

    const Loss& loss = *model.get_loss();
    const SettingValues loss_settings = loss.settings();
    const FileRecord& loss_record = record_of(loss.kind()->file, *loss.kind(), loss_settings);
    out.u8(loss_record.record);
    write_settings(out, loss.kind()->settings, loss_settings, version);

    if (const Regularizer* regularizer = model.get_regularizer().get()) {
        out.u8(regularizer->kind()->file.record);
        write_settings(out, regularizer->kind()->settings, regularizer->settings(), version);
    } else {
        // Takes the place of a kind byte. The reader compares with it before looking up a kind, so
        // no regularizer's record may use this value.
        out.u8(no_regularizer);
    }

    // State that belongs to other parameters than the network's present ones is left out. The
    // loaded model then behaves like this one: its next fit hands the optimizer the parameters
    // afresh.
    if (!model.optimizer_is_current()) {
        out.u8(0);
        return;
    }
    out.u8(1);
    write_optimizer_state(out, optimizer_kind, optimizer->state(), version);
}

std::int64_t read_step_count(ByteReader& in, const std::string& owner, std::uint32_t version) {
    const bool wide = version >= model_file_wide_steps_version;
    const std::string what = owner + " step count";
    const std::uint64_t step_count = wide ? in.u64(what) : in.u32(what);
    // The field is unsigned, so a count with its top bit set is what a signed field of that width
    // would show as negative. In a narrow field 2147483648 is already refused, although the int64
    // result could hold it.
    if (step_count > (wide ? max_wide_step_count : max_narrow_step_count))
        malformed(what + " " + std::to_string(step_count) + " is negative");
    return static_cast<std::int64_t>(step_count);
}

OptimizerState read_optimizer_state(ByteReader& in, const OptimizerKind& kind, std::uint32_t version) {
    const std::string owner = kind.class_name;
    OptimizerState state;
    if (kind.counts_steps) state.step_count = read_step_count(in, owner, version);
    // Sized for every list the kind declares, held or not, so that the state can be indexed by k
    // as elsewhere; lists newer than the file stay empty.
    state.arrays.resize(kind.state.size());
    std::size_t held = 0;
    for (const StateList& list : kind.state) held += list.first_file_version <= version;
    // Matches the early return of write_optimizer_state: with no list held, no count was written,
    // and reading one would consume the bytes of something else.
    if (held == 0) return state;
    // Every array at least its 8-byte shape.
    const std::uint32_t n = in.count(owner + " " + kind.file_count, 8 * held);
    for (std::size_t k = 0; k < kind.state.size(); ++k) {
        if (kind.state[k].first_file_version > version) continue;
        state.arrays[k].reserve(n);
        const std::string what = owner + " " + kind.state[k].singular + " ";
        for (std::uint32_t i = 0; i < n; ++i) state.arrays[k].push_back(in.array(what + std::to_string(i)));
    }
    return state;
}

void read_compile_settings(ByteReader& in, Model& model, const std::vector<std::shared_ptr<Schedule>>& schedules,
                           std::uint32_t version) {
    // Returning here leaves the model as constructed, not compiled, and the section ends with this
    // byte.
    if (!read_flag(in, "compiled flag")) return;
    const auto [optimizer_kind, optimizer_record] =
        read_record(in.u8("optimizer kind"), optimizer_kinds(), "optimizer", version);
    const SettingValues optimizer_settings =
        read_settings(in, *optimizer_kind, *optimizer_record, version, optimizer_kind->class_name);
    std::shared_ptr<Optimizer> optimizer = made([&] { return optimizer_kind->make(optimizer_settings); });
    optimizer->set_schedules(
        read_schedule_references(in, schedules, optimizer_kind->schedules, version, optimizer_kind->class_name));

    const auto [loss_kind, loss_record] = read_record(in.u8("loss kind"), loss_kinds(), "loss", version);
    const SettingValues loss_settings = read_settings(in, *loss_kind, *loss_record, version, loss_kind->class_name);
    std::shared_ptr<Loss> loss = made([&] { return loss_kind->make(loss_settings); });

    std::shared_ptr<Regularizer> regularizer;
    if (const std::uint8_t byte = in.u8("regularizer kind"); byte != no_regularizer) {
        const auto [kind, record] = read_record(byte, regularizer_kinds(), "regularizer", version);
        const SettingValues settings = read_settings(in, *kind, *record, version, kind->class_name);
        regularizer = made([&] { return kind->make(settings); });
    }

    const bool optimizer_current = read_flag(in, "optimizer state flag");
    OptimizerState state;
    if (optimizer_current) state = read_optimizer_state(in, *optimizer_kind, version);
    // Runs last, once the whole section has been read, so a failure further up never leaves a
    // half-compiled model. State that does not suit the network can be refused only here, where
    // optimizer and parameters meet, and that refusal is the file's fault too.
    try {
        model.restore_compile(std::move(optimizer), std::move(loss), std::move(regularizer), optimizer_current,
                              std::move(state));
    } catch (const std::invalid_argument& e) {
        malformed(e.what());
    }
}

std::string hex(std::uint32_t value) {
    static const char digits[] = "0123456789abcdef";
    std::string text = "0x00000000";
    // Fills from the right, four bits at a time: for 42, k = 0 puts 'a' at text[9] and k = 1 puts
    // '2' at text[8], giving "0x0000002a". The "0x" at positions 0 and 1 is never overwritten.
    for (int k = 0; k < 8; ++k) text[9 - k] = digits[(value >> (4 * k)) & 0xFu];
    return text;
}

// Magic, version and declared size, in that order, so the message names the
// first thing that is wrong; `data` holds the first `seen` bytes of a file of
// `size` bytes (at least its header, when it is that long). Returns the version.
std::uint32_t check_header(const std::uint8_t* data, std::size_t seen, std::uint64_t size) {
    // A file shorter than the magic is compared as far as it goes, so a cut-off model file is
    // called truncated and a short file of another sort is called not a model. An empty file
    // passes this test and fails the next.
    const std::size_t magic_seen = std::min(seen, model_file_magic_size);
    // std::equal, not memcmp: an empty buffer may come with a null pointer.
    if (!std::equal(data, data + magic_seen, model_file_magic))
        throw std::invalid_argument("not a brevix model file (bad magic bytes)");
    // Has to precede the reads below, which take the version and the size from the header without
    // further bounds checks.
    if (size < header_size + checksum_size)
        throw std::invalid_argument("model file is truncated: " + std::to_string(size) +
                                    " bytes, shorter than its header and checksum");
    const auto version = static_cast<std::uint32_t>(read_little_endian(data + model_file_magic_size, 4));
    if (version < model_file_version || version > newest_file_version())
        throw std::invalid_argument("unsupported model file version " + std::to_string(version) +
                                    " (this brevix reads versions " + std::to_string(model_file_version) + " to " +
                                    std::to_string(newest_file_version()) + ")");
    // The declared size counts the whole file, header and checksum included. A file declaring 100
    // bytes is refused as truncated at 90, and at 104 for 4 unexpected bytes.
    const std::uint64_t declared = read_little_endian(data + model_file_magic_size + 4, 8);
    if (declared > size)
        throw std::invalid_argument("model file is truncated: " + std::to_string(size) + " bytes of " +
                                    std::to_string(declared));
    if (declared < size)
        throw std::invalid_argument("model file has " + std::to_string(size - declared) +
                                    " unexpected bytes after its end");
    return version;
}

// The header, then the checksum. Returns the version.
std::uint32_t check_envelope(const std::uint8_t* data, std::size_t size) {
    // Comes first for two reasons: it refuses any size below header plus checksum, so the
    // subtractions below cannot wrap, and a file cut short is reported as truncated instead of
    // corrupt.
    const std::uint32_t version = check_header(data, size, size);
    const auto stored = static_cast<std::uint32_t>(read_little_endian(data + size - checksum_size, 4));
    const std::uint32_t computed = crc32(data, size - checksum_size);
    if (stored != computed)
        throw std::invalid_argument("model file checksum mismatch (stored " + hex(stored) + ", computed " +
                                    hex(computed) + "): the file is corrupt");
    return version;
}

}  // namespace

std::vector<std::uint8_t> encode_model(Model& model) {
    if (count_applications(model.layers()) > max_layer_applications) too_many_applications();
    const LayerTable table = tabulate(model.layers());
    const ScheduleTable schedules = tabulate_schedules(model);
    // The version must be settled before the first byte, since it decides which fields each record
    // has. Working it out also refuses unsupported kinds while nothing has been written.
    const std::uint32_t version =
        std::max({layers_version(table), compile_version(model), schedules_version(schedules)});
    ByteWriter out;
    out.raw(model_file_magic, model_file_magic_size);
    out.u32(version);
    out.u64(0);  // the size, filled in below
    // decode_model applies the same condition. Below this version the file has no schedule
    // section, not even a count of zero.
    if (version >= model_file_blocks_version) {
        out.count(schedules.schedules.size());
        for (const Schedule* schedule : schedules.schedules) write_schedule(out, *schedule, version);
    }
    out.count(table.layers.size());
    for (Layer* layer : table.layers) write_layer(out, table, schedules, *layer, version);
    // The top-level order, apart from the records: a layer used twice in the network has one
    // record and appears here twice with the same index.
    out.count(model.layers().size());
    for (const auto& layer : model.layers()) out.u32(table.index.at(layer.get()));
    write_compile_settings(out, model, schedules, version);

    // Patched before the checksum is taken, so that the checksum covers the final size; its own 4
    // bytes are added because they are not there yet. With 996 bytes written, the size becomes
    // 1000 and the checksum runs over the 996.
    out.patch_u64(model_file_magic_size + 4, out.bytes.size() + checksum_size);
    out.u32(crc32(out.bytes.data(), out.bytes.size()));
    return std::move(out.bytes);
}

std::shared_ptr<Model> decode_model(const std::uint8_t* data, std::size_t size) {
    const std::uint32_t version = check_envelope(data, size);
    // Confined to the bytes between header and checksum, so that no record can be read out of the
    // checksum.
    ByteReader in(data + header_size, size - header_size - checksum_size, malformed_prefix);
    const std::vector<std::shared_ptr<Schedule>> schedules =
        version >= model_file_blocks_version ? read_schedules(in, version) : std::vector<std::shared_ptr<Schedule>>{};
    const ParsedLayers parsed = read_layers(in, schedules, version);
    std::uint64_t applications = 0;
    // Every record has been read by now, so the network may name any of them. This sum bounds the
    // whole forward pass, where the checks in read_layers bounded one container at a time.
    std::vector<std::shared_ptr<Layer>> network =
        read_members(in, parsed, parsed.layers.size(), "a layer of the file", "the network", applications);
    auto model = std::make_shared<Model>(std::move(network));
    read_compile_settings(in, *model, schedules, version);
    // A matching checksum shows only that the bytes are as written. Leftover bytes mean the
    // records and the declared size disagree, so the model is refused even though it could be
    // built.
    if (in.remaining() != 0) malformed(std::to_string(in.remaining()) + " bytes follow the model's last record");
    return model;
}

void save_model(Model& model, const std::string& path) {
    // Encoding is complete before the path is touched, so a model the format cannot hold throws
    // while an existing file there is still as it was.
    const std::vector<std::uint8_t> bytes = encode_model(model);
    replace_file(path, bytes.data(), bytes.size());
}

// One buffer of the file's size, filled straight from the file. The header
// is read and checked first, so that a file that is not a model, or not of
// the size it declares, is refused before that buffer is taken.
std::shared_ptr<Model> load_model(const std::string& path) {
    const InputFile file(path);
    const std::uint64_t size = file.regular_size();
    std::uint8_t header[header_size];
    const std::size_t seen = file.read(header, static_cast<std::size_t>(std::min<std::uint64_t>(size, header_size)));
    // Fewer bytes than the header when the file has shrunk since its size was read.
    check_header(header, seen, seen < header_size ? seen : size);
    if (size > std::numeric_limits<std::size_t>::max()) throw std::bad_alloc();
    // Plain new leaves the bytes uninitialised, which avoids clearing a large buffer that the
    // reads are about to fill.
    const std::unique_ptr<std::uint8_t[]> bytes(new std::uint8_t[static_cast<std::size_t>(size)]);
    std::copy(header, header + header_size, bytes.get());
    const std::size_t rest = file.read(bytes.get() + header_size, static_cast<std::size_t>(size) - header_size);
    // Passes what was really read, not the size asked for. If the file shrank between the two
    // reads, the declared size no longer matches and decode_model refuses it without looking at
    // the unfilled end of the buffer.
    return decode_model(bytes.get(), header_size + rest);
}

}  // namespace velora::core
