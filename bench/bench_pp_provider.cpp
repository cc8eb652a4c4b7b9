// The provider's own message next to its floor: the seventeen parameters of the
// product's shape filled through the extractor (expansion, table walk, field look-up by
// name, reflection) and serialised, against the same fields set by the generated setters
// and serialised. The getters return constants, so neither side reads the machine.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>

#include "kq/testing/machine_test.h"
#include "standalone/parameters_extractor.h"
#include "standalone/plugin_manager.h"
#include "standalone/pp_provider.h"
#include "tyk/framework/gpb/ipm/ipm.pb.h"

namespace {

using com::zentu::ipm::ClientParameters;
using tyk::standalone::ParameterTable;
using values = std::map<std::string, Json::Value>;

constexpr char kGuid[] = "5c0d9a4e-7b21-4f3a-9e86-0d2f41c7a9b3";
constexpr char kMidex[] = "0123456789abcdef0123456789abcdef";

// The product's table: its entries, keys and fields, with constant values.
ParameterTable product_shaped_table() {
  return {
      {{{"action", "ActionType"}, {"p_pro", "Product"}}, [] { return values{{"action", 1}, {"p_pro", 134}}; }},
      {{{"p_vep", "ProductVersionPrimary"}, {"p_ves", "ProductVersionSecondary"}, {"p_vbd", "ProductBuildNumber"}},
       [] { return values{{"p_vep", 5}, {"p_ves", 12}, {"p_vbd", Json::UInt(1234)}}; }},
      {{{"p_vty", "VersionType"}}, [] { return values{{"p_vty", "Beta"}}; }},
      {{{"p_lng", "ProgramLanguageIsoCode"}, {"p_lid", "OSRegionalSettings"}},
       [] { return values{{"p_lng", "en"}, {"p_lid", "en-us"}}; }},
      {{{"p_osv", "OSVersion"}}, [] { return values{{"p_osv", "10.0"}}; }},
      {{{"p_hid", "HardwareGuid"}, {"p_midex", "Midex"}}, [] { return values{{"p_hid", kGuid}, {"p_midex", kMidex}}; }},
      {{{"p_bld", "BuildName"}, {"p_age", "InstallationAge"}},
       [] { return values{{"p_bld", "kq-cookie"}, {"p_age", Json::Int64(36)}}; }},
      {{{"p_ads", "IsSalesOnlineContentEnabled"},
        {"p_devrsrch", "IsProductDevelopmentResearchEnabled"},
        {"p_thrdprt", "IsThirdPartyOfferEnabled"},
        {"p_thrdanl", "IsThirdPartyAnalyticsEnabled"}},
       [] { return values{{"p_ads", 1}, {"p_devrsrch", 0}, {"p_thrdprt", 1}, {"p_thrdanl", 0}}; }},
  };
}

struct bench_setup {
  kq::testing::TempMachine machine;
  tyk::standalone::PpProvider provider{"zentu_kq"};

  bench_setup() {
    tyk::standalone::GetPluginManager()->Register(std::make_shared<tyk::standalone::ParametersExtractor>(
        ParameterTable{}, product_shaped_table(), tyk::standalone::ParameterGroups{},
        tyk::standalone::ParameterGroups{}));
  }
};

bench_setup& setup() {
  static bench_setup* s = new bench_setup;  // lives to the process's end
  return *s;
}

void BM_FillAndSerialise(benchmark::State& state) {
  tyk::standalone::PpProvider& provider = setup().provider;
  for (auto _ : state) {
    ClientParameters message;
    provider.FillClientParameters(-1, message, {});
    benchmark::DoNotOptimize(message.SerializeAsString());
  }
}
BENCHMARK(BM_FillAndSerialise);

void BM_FillAndSerialiseFloor(benchmark::State& state) {
  setup();
  for (auto _ : state) {
    ClientParameters message;
    message.set_element(4294967295);
    message.set_actiontype(1);
    message.set_product(134);
    message.set_productversionprimary(5);
    message.set_productversionsecondary(12);
    message.set_productbuildnumber(1234);
    message.set_versiontype("Beta");
    message.set_programlanguageisocode("en");
    message.set_osregionalsettings("en-us");
    message.add_osversion(10);
    message.add_osversion(0);
    message.set_hardwareguid(kGuid);
    message.set_midex(kMidex);
    message.add_buildname("kq-cookie");
    message.set_installationage(36);
    message.set_issalesonlinecontentenabled(1);
    message.set_isproductdevelopmentresearchenabled(0);
    message.set_isthirdpartyofferenabled(1);
    message.set_isthirdpartyanalyticsenabled(0);
    benchmark::DoNotOptimize(message.SerializeAsString());
  }
}
BENCHMARK(BM_FillAndSerialiseFloor);

}  // namespace

BENCHMARK_MAIN();
