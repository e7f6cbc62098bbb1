#include "KlySampleModel.h"

#include <stdio.h>
#include <filesystem>
#include <vector>

#include "KlyDatapoolFileWriter.h"
#include "KlyKdbgWriter.h"
#include "KlyQwsmWriter.h"
#include "KlyResourceConfigWriter.h"
#include "KlyTypesFileWriter.h"

namespace klytest {

namespace {

bool writeBytes(std::string const& path, std::vector<uint8_t> const& bytes)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && ok;
}

std::string join(std::string const& folder, std::string const& name)
{
    return (std::filesystem::path(folder) / name).string();
}

QwsmWriter sampleMachines()
{
    QwsmWriter w;
    QwsmWriter::StateMachine main;
    main.name = "Main";
    main.context = 1;
    main.events = {{1, 7}, {2, 7}};
    main.root.name = "MainRoot";
    QwsmWriter::State idle;
    idle.name = "Idle";
    QwsmWriter::Transition go;
    go.targetName = "Busy";
    go.eventId = 1;
    go.groupId = 7;
    idle.transitions.push_back(go);
    QwsmWriter::State busy;
    busy.name = "Busy";
    QwsmWriter::Transition back;
    back.targetName = "Idle";
    back.eventId = 2;
    back.groupId = 7;
    busy.transitions.push_back(back);
    main.root.children = {idle, busy};
    w.stateMachines.push_back(main);
    w.actions = {"rand", "int2string", "language"};
    w.mediatorTypes = {"ChangeMediatorState"};
    w.namedTypes = {"PriorityStack"};
    w.popupStacks = {0};
    w.eventNames = {{1, "evGo"}, {2, "evBack"}};
    return w;
}

} // namespace

StartupConfigWriter SampleModel::configuration() const
{
    typedef StartupConfigWriter W;
    uint32_t id = messageModelId != 0 ? messageModelId : modelId;
    W c;
    c.comment("A sample model: a types file, a datapool, resources with an image, state machines and a debug "
              "database.");
    c.load(corePlugin);
    c.comment("The types file first: the type manager is published before the model's messages at level 1.");
    if (withTypesFile)
        c.startup(0, 317, {W::modelPath(types())});
    c.startup(1, 300, {W::u32(modelId)});
    c.startup(1, 308, {W::u32(id), W::modelPath(declaration())});
    c.startup(1, 309, {W::u32(id), W::modelPath(values())});
    c.startup(1, 311, {W::u32(id), W::modelPath(stateMachines())});
    c.startup(1, 312, {W::u32(id), W::modelPath(withResourceModel ? resources() : "missing.klyr")});
    c.startup(1, 318, {W::u32(id), W::modelPath(debugDatabase())});
    c.startup(1, 320, {W::u32(id), W::text(enabledMachine)});
    c.comment("At the top level: start the way down again, so the run ends by itself.");
    c.startup(65535, 101);
    return c;
}

bool SampleModel::write(std::string const& folder) const
{
    bool ok = true;
    ok = ok && TypesFileWriter().base(124, "sample_t").writeFile(join(folder, types()));

    DatapoolDeclarationWriter declaration;
    declaration.addContext(1);
    uint16_t cls = declaration.addClass(3, 1, 0, 0);  // uint32_t scalar of context 1
    declaration.addItem(cls);
    declaration.addItem(cls);
    ok = ok && writeBytes(join(folder, SampleModel::declaration()), declaration.bytes());
    std::error_code error;
    std::filesystem::create_directories(join(folder, values()), error);
    DatapoolValueWriter value;
    value.identity = declaration.identity;
    value.contextId = 1;
    value.group().raw(0, 42).raw(1, 7);
    ok = ok && writeBytes(join(join(folder, values()), "model.bvf"), value.bytes());

    ResourceConfigWriter resources;
    for (unsigned i = 0; i < typesBeforeImage; ++i)
        resources.addType("sample_type_" + std::to_string(i));
    uint16_t imageType = resources.addType("image");
    resources.addRecord({{imageType, AttributeBlockWriter(1).text(0, image()).bytes()}});
    ok = ok && resources.writeFile(join(folder, SampleModel::resources()));
    // A 2 x 2 colour image.
    std::string ppm = "P6\n2 2\n255\n";
    std::vector<uint8_t> pixels(ppm.begin(), ppm.end());
    for (uint8_t b : {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255})
        pixels.push_back(b);
    ok = ok && writeBytes(join(folder, image()), pixels);

    QwsmWriter machines = sampleMachines();
    std::vector<uint8_t> qwsm = machines.bytes();
    if (corruptStateMachineModel)
        qwsm[3] = 'X';  // no longer "QWSM"
    ok = ok && writeBytes(join(folder, stateMachines()), qwsm);

    KdbgWriter debug;
    debug.addString("counter");
    debug.addId({KdbgWriter::text("The sample's counter")});
    ok = ok && debug.writeFile(join(folder, debugDatabase()));

    return ok && configuration().writeFile(join(folder, config()));
}

} // namespace klytest
