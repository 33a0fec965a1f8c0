#![allow(dead_code)]
//! Mirror records, declared with serde's derive attributes from the records' documented JSON forms
//! (not from our C++), read with serde_json. For each document prints two lines: "OK" and the
//! record's `{:?}` rendering, or "ERR" and the error's display text.
//!
//! Usage: json_records_ref --list | json_records_ref RECORD [FILE...]   (no FILE: stdin is one document)

use serde::de::{self, Deserializer, Visitor};
use serde::Deserialize;
use std::fmt;
use std::io::{Read, Write};
use std::time::Duration;

/// The mask that the drivers print in place of a secret text.
const MASK: &str = "***";

/// A UUID read from its text forms; renders like uuid::Uuid.
#[derive(PartialEq)]
struct Uuid(uuid::Uuid);

impl fmt::Debug for Uuid {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        write!(f, "{}", self.0.hyphenated())
    }
}

impl<'de> Deserialize<'de> for Uuid {
    fn deserialize<D: Deserializer<'de>>(d: D) -> Result<Self, D::Error> {
        struct V;
        impl<'de> Visitor<'de> for V {
            type Value = Uuid;
            fn expecting(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
                f.write_str("a formatted UUID string")
            }
            fn visit_str<E: de::Error>(self, v: &str) -> Result<Uuid, E> {
                v.parse::<uuid::Uuid>()
                    .map(Uuid)
                    .map_err(|e| E::custom(format_args!("UUID parsing failed: {}", e)))
            }
        }
        d.deserialize_str(V)
    }
}

// ---- Records read beside the configuration ----

#[derive(Deserialize)]
struct ProvisionTokenPayload {
    token: String,
}

impl fmt::Debug for ProvisionTokenPayload {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        let _ = &self.token;
        f.debug_struct("ProvisionTokenPayload").field("token", &format_args!("{}", MASK)).finish()
    }
}

#[derive(Deserialize, Debug)]
struct ProvisionedDevice {
    customer_name: String,
    customer_uid: Uuid,
    uid: Uuid,
    sensor_gateway_url: String,
}

#[derive(Deserialize, Debug)]
struct ProvisionedDeviceApiResponse {
    customer_name: String,
    customer_uid: Uuid,
    uid: Uuid,
}

#[derive(Deserialize, Debug)]
struct AutoConfiguredSsid {
    uid: Option<String>,
    ssid: String,
    hidden: Option<bool>,
}

#[derive(Deserialize, Debug)]
struct IspInfoResponse {
    ip: String,
    org: String,
}

#[derive(Deserialize, Debug)]
struct EncryptedStoreEnvelope {
    nonce: String,
    ciphertext: String,
}

#[derive(Deserialize)]
struct ProvisioningPayload {
    customer_uid: String,
    provision_token: String,
    sensor_gateway_url: String,
    dashgroup_uid: Option<String>,
    hierarchy_node_uid: Option<String>,
}

impl fmt::Debug for ProvisioningPayload {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        let _ = &self.provision_token;
        f.debug_struct("ProvisioningPayload")
            .field("customer_uid", &self.customer_uid)
            .field("provision_token", &format_args!("{}", MASK))
            .field("sensor_gateway_url", &self.sensor_gateway_url)
            .field("dashgroup_uid", &self.dashgroup_uid)
            .field("hierarchy_node_uid", &self.hierarchy_node_uid)
            .finish()
    }
}

#[derive(Deserialize, Debug)]
struct PreSignedUrl {
    uid: String,
    url: String,
}

#[derive(Deserialize, Debug)]
struct PcapUploadResponse {
    url: String,
    encrypted: Option<bool>,
}

#[derive(Deserialize, Debug)]
struct ProcedureVersion {
    name: String,
    version: String,
}

#[derive(Deserialize, Debug)]
struct DevProcedureVersion {
    procedure: String,
    version: String,
}

// ---- Issue details ----

#[derive(Deserialize, Debug)]
struct ApiIssueJsonExtraContext {
    network_key: Option<String>,
    interface_name: Option<String>,
    interface_type: Option<String>,
    ip_address: Option<String>,
    dhcp_server: Option<String>,
    gateway: Option<String>,
    primary_dns: Option<String>,
    secondary_dns: Option<String>,
    wifi_ssid: Option<String>,
    wifi_channel: Option<String>,
    wifi_frequency: Option<String>,
    wifi_ap_mac: Option<String>,
    wifi_bit_rate: Option<String>,
    wifi_signal_level: Option<String>,
    wifi_phy_mode: Option<String>,
    mac_address: Option<String>,
}

// serde names a record by its Rust type name in its messages ("struct Test"), so the issue's test
// record is a `Test` of its own module.
mod issue {
    use serde::Deserialize;

    #[derive(Deserialize, Debug)]
    pub struct Test {
        host: Option<String>,
        protocol: Option<String>,
        service: Option<String>,
        r#type: Option<String>,
    }
}

/// Renders under the record's own name, ApiIssueTest.
struct ApiIssueTest(issue::Test);

impl fmt::Debug for ApiIssueTest {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        let text = format!("{:?}", self.0);
        f.write_str(&text.replacen("Test", "ApiIssueTest", 1))
    }
}

impl<'de> Deserialize<'de> for ApiIssueTest {
    fn deserialize<D: Deserializer<'de>>(d: D) -> Result<Self, D::Error> {
        issue::Test::deserialize(d).map(ApiIssueTest)
    }
}

#[derive(Deserialize, Debug)]
struct TestError {
    code: String,
    command: Option<String>,
    detail: Option<String>,
    message: Option<String>,
    returncode: i64,
    slug: Option<String>,
    stderr: Option<String>,
    stdout: Option<String>,
    r#type: Option<String>,
}

#[derive(Deserialize, Debug)]
#[serde(rename_all = "lowercase")]
enum IssueInterfaceType {
    Ethernet,
    Wifi,
}

#[derive(Deserialize, Debug)]
struct Detail {
    context: Option<ApiIssueJsonExtraContext>,
    interface: Option<String>,
    interface_type: IssueInterfaceType,
    ssid: Option<String>,
    test: ApiIssueTest,
    test_error: TestError,
}

#[derive(Deserialize, Debug)]
struct ApiIssueJsonExtra {
    detail: Detail,
    service: Option<String>,
}

// ---- Tests and service configuration ----

#[derive(Deserialize, Debug)]
struct IcmpPingParams {}

#[derive(Deserialize, Debug)]
struct TcpPingParams {
    port: u16,
}

#[derive(Deserialize, Debug)]
struct VoipMosParams {
    port: u16,
}

#[derive(Deserialize, Debug)]
struct HttpGetParams {
    secure: bool,
    port: u16,
    path: Option<String>,
    validate_status_code: bool,
    validate_ssl_cert: bool,
}

#[derive(Deserialize, Debug)]
struct DeviceGatewayConnectivityParams {
    url: String,
}

#[derive(Deserialize, Debug)]
struct Iperf3Params {
    host: Option<String>,
    protocol: String,
    direction: String,
    port_start: u16,
    port_end: u16,
    target_bandwidth: Option<u32>,
    window_size_kbyte: u32,
    test_time_seconds: u32,
    parallel_streams: u8,
}

#[derive(Deserialize, Debug)]
#[serde(tag = "type", content = "content")]
enum Test {
    IcmpPing(IcmpPingParams),
    TcpPing(TcpPingParams),
    HttpGet(HttpGetParams),
    VoipMos(VoipMosParams),
    DeviceGatewayConnectivity(DeviceGatewayConnectivityParams),
    Iperf3(Iperf3Params),
}

#[derive(Deserialize, Debug)]
struct PathAnalysisConfig {
    timeout: Option<u32>,
}

#[derive(Deserialize, Debug)]
enum ServiceCategory {
    #[serde(rename = "INTERNAL")]
    Internal,
    #[serde(rename = "EXTERNAL")]
    External,
}

#[derive(Deserialize, Debug)]
struct CommonParams {
    service_category: ServiceCategory,
    host: String,
    path_analysis: Option<PathAnalysisConfig>,
}

#[derive(Deserialize, Debug)]
struct ServiceConfig {
    common: CommonParams,
    tests_for_service: Vec<Test>,
    service_test_interval: Option<Duration>,
    service_test_period: Option<Duration>,
}

// ---- Device configuration ----

/// What the drivers print in place of a configured network secret.
const SECRET_MASK: &str = "<redacted>";

struct Secret(String);

impl fmt::Debug for Secret {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        let _ = &self.0;
        f.write_str(SECRET_MASK)
    }
}

impl<'de> Deserialize<'de> for Secret {
    fn deserialize<D: Deserializer<'de>>(d: D) -> Result<Self, D::Error> {
        String::deserialize(d).map(Secret)
    }
}

/// An object read member by member into (name, record) pairs, repeated names kept, document order.
struct KeyedList<T>(Vec<(String, T)>);

impl<T: fmt::Debug> fmt::Debug for KeyedList<T> {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        self.0.fmt(f)
    }
}

impl<'de, T: Deserialize<'de>> Deserialize<'de> for KeyedList<T> {
    fn deserialize<D: Deserializer<'de>>(d: D) -> Result<Self, D::Error> {
        struct V<T>(std::marker::PhantomData<T>);
        impl<'de, T: Deserialize<'de>> Visitor<'de> for V<T> {
            type Value = KeyedList<T>;
            fn expecting(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
                f.write_str("a map")
            }
            fn visit_map<A: de::MapAccess<'de>>(self, mut map: A) -> Result<Self::Value, A::Error> {
                let mut out = Vec::new();
                while let Some((k, v)) = map.next_entry::<String, T>()? {
                    out.push((k, v));
                }
                Ok(KeyedList(out))
            }
        }
        d.deserialize_map(V(std::marker::PhantomData))
    }
}

#[derive(Deserialize, Debug)]
struct PcapConfiguration {
    #[serde(rename = "pcapEnabled")]
    pcap_enabled: Option<bool>,
    #[serde(rename = "pcapMode")]
    pcap_mode: Option<String>,
    #[serde(rename = "onDemandPcap")]
    on_demand_pcap: Option<u64>,
}

#[derive(Deserialize, Debug)]
struct DeviceConfigGlobalFeatures {
    workstation_zeruz_capture_path_observations: Option<bool>,
    workstation_zeruz_dangerous_internal_only_windows_path_observation_testing: Option<bool>,
    workstation_zeruz_log_level_override: Option<String>,
    workstation_zeruz_periodic_log_upload_interval: Option<u32>,
    workstation_zeruz_iperf3: Option<bool>,
}

#[derive(Deserialize, Debug)]
#[serde(tag = "restriction_type")]
enum Restriction {
    #[serde(rename = "DO_NOT_UPLOAD_FILES")]
    DoNotUploadFiles,
    #[serde(rename = "DO_NOT_UPLOAD_ISSUES")]
    DoNotUploadIssues,
    #[serde(rename = "DO_NOT_UPLOAD_TEST_RESULTS")]
    DoNotUploadTestResults,
    #[serde(rename = "RUN_ONLY_ADMIN_TASKS")]
    RunOnlyAdminTasks,
}

#[derive(Deserialize, Debug)]
struct DeviceConfigGlobal {
    #[serde(flatten)]
    pcap_configuration: PcapConfiguration,
    features: Option<DeviceConfigGlobalFeatures>,
    config_metadata: Option<String>,
    #[serde(rename = "procedures")]
    procedure_manifest: Vec<ProcedureVersion>,
    restrictions: Vec<Restriction>,
    test_unmanaged_networks: bool,
}

#[derive(Deserialize, Debug)]
#[serde(tag = "type", rename_all = "lowercase")]
enum ConfigLimiter {
    Frequency { value: i64 },
    Period { value: f64 },
    #[serde(other)]
    Unknown,
}

#[derive(Deserialize, Debug)]
struct TestConfigBase {
    #[serde(rename = "service")]
    service_uid: String,
    service_category: String,
    #[serde(rename = "service_test_title")]
    service_title: Option<String>,
    #[serde(rename = "error_on_status_code")]
    validate_status_code: Option<bool>,
    target: String,
    host: Option<String>,
    path: Option<String>,
    port: Option<u16>,
    protocol: Option<String>,
    direction: Option<String>,
    port_start: Option<u16>,
    port_end: Option<u16>,
    window_size_kbyte: Option<u32>,
    test_time_seconds: Option<u32>,
    target_bandwidth: Option<u32>,
    parallel_streams: Option<u8>,
    size: Option<u64>,
    r#type: String,
    path_analysis: Option<PathAnalysisConfig>,
    validate_ssl_certificate: Option<bool>,
    limiters: Option<Vec<ConfigLimiter>>,
}

#[derive(Deserialize, Debug)]
struct Procedure {
    script_id: String,
    script_version: String,
    arguments: Option<Test>,
    service: Option<String>,
    service_title: String,
    service_category: String,
    target: String,
    service_config: Option<ServiceConfig>,
}

#[derive(Deserialize, Debug)]
enum DeviceConfigWifiBand {
    #[serde(rename = "2.4")]
    Two,
    #[serde(rename = "5")]
    Five,
    #[serde(rename = "6")]
    Six,
}

#[derive(Deserialize, Debug)]
struct DeviceConfigWifiSsid {
    hidden: Option<bool>,
    name: String,
    name_unicode: Option<String>,
    band: Option<DeviceConfigWifiBand>,
    secrets: Option<Secret>,
    security: Option<String>,
    is_unmanaged_network: bool,
}

#[derive(Deserialize, Debug)]
struct DeviceConfigWifiDns {
    lookup_domain: Option<String>,
    disable_edns: Option<bool>,
}

// The login data and parameters of a captive portal are credentials: like the network secrets they
// are masked in renderings.
#[derive(Deserialize, Debug)]
struct DeviceConfigWifiPortalConfigLoginRequest {
    data: Option<Secret>,
    method: Option<String>,
    params: Option<Secret>,
    url: String,
}

#[derive(Deserialize, Debug)]
struct DeviceConfigWifiPortalConfig {
    landing_success_text: Option<String>,
    landing_url: Option<String>,
    login_request: Option<DeviceConfigWifiPortalConfigLoginRequest>,
    login_success_text: Option<String>,
    logout_success_text: Option<String>,
    logout_supported: Option<bool>,
    mac_address_format: Option<String>,
    ssids: Vec<String>,
    r#type: String,
}

#[derive(Deserialize, Debug)]
struct DeviceConfigWifiPortal {
    config: DeviceConfigWifiPortalConfig,
    config_type: Option<String>,
    id: Option<usize>,
    name: String,
    uid: String,
}

#[derive(Deserialize, Debug)]
struct DeviceConfigWifi {
    portal: Option<DeviceConfigWifiPortal>,
    ssid: DeviceConfigWifiSsid,
    dns: Option<DeviceConfigWifiDns>,
    tests: Vec<TestConfigBase>,
    #[serde(default)]
    procedures: Vec<Procedure>,
    anonymise_ssid: bool,
    prevent_wifi_environment_scanning: bool,
    prevent_packet_capture: bool,
}

#[derive(Deserialize, Debug)]
struct DeviceConfigEthernetDetails {
    alias: Option<String>,
    external_connectivity: Option<bool>,
    secrets: Option<Secret>,
    security: Option<String>,
}

#[derive(Deserialize, Debug)]
struct DeviceConfigEthernet {
    alias: Option<String>,
    ethernet: DeviceConfigEthernetDetails,
    tests: Vec<TestConfigBase>,
}

#[derive(Deserialize, Debug)]
struct DeviceConfig {
    global: DeviceConfigGlobal,
    ethernet: KeyedList<DeviceConfigEthernet>,
    wifi: KeyedList<DeviceConfigWifi>,
}

// ---- Driver ----

fn render<T: for<'de> Deserialize<'de> + fmt::Debug>(doc: &[u8]) -> String {
    match serde_json::from_slice::<T>(doc) {
        Ok(v) => format!("OK\n{:?}", v),
        Err(e) => format!("ERR\n{}", e),
    }
}

type Reader = fn(&[u8]) -> String;

const RECORDS: &[(&str, Reader)] = &[
    ("ProvisionTokenPayload", render::<ProvisionTokenPayload>),
    ("ProvisionedDevice", render::<ProvisionedDevice>),
    ("ProvisionedDeviceApiResponse", render::<ProvisionedDeviceApiResponse>),
    ("AutoConfiguredSsid", render::<AutoConfiguredSsid>),
    ("IspInfoResponse", render::<IspInfoResponse>),
    ("EncryptedStoreEnvelope", render::<EncryptedStoreEnvelope>),
    ("ProvisioningPayload", render::<ProvisioningPayload>),
    ("PreSignedUrl", render::<PreSignedUrl>),
    ("PcapUploadResponse", render::<PcapUploadResponse>),
    ("ProcedureVersion", render::<ProcedureVersion>),
    ("DevProcedureVersion", render::<DevProcedureVersion>),
    ("ProcedureVersionList", render::<Vec<ProcedureVersion>>),
    ("DevProcedureVersionList", render::<Vec<DevProcedureVersion>>),
    ("ApiIssueJsonExtra", render::<ApiIssueJsonExtra>),
    ("Detail", render::<Detail>),
    ("ApiIssueTest", render::<ApiIssueTest>),
    ("TestError", render::<TestError>),
    ("ApiIssueJsonExtraContext", render::<ApiIssueJsonExtraContext>),
    ("DeviceConfig", render::<DeviceConfig>),
    ("DeviceConfigGlobal", render::<DeviceConfigGlobal>),
    ("DeviceConfigGlobalFeatures", render::<DeviceConfigGlobalFeatures>),
    ("DeviceConfigWifi", render::<DeviceConfigWifi>),
    ("DeviceConfigWifiSsid", render::<DeviceConfigWifiSsid>),
    ("DeviceConfigWifiDns", render::<DeviceConfigWifiDns>),
    ("DeviceConfigWifiPortal", render::<DeviceConfigWifiPortal>),
    ("DeviceConfigWifiPortalConfig", render::<DeviceConfigWifiPortalConfig>),
    ("DeviceConfigWifiPortalConfigLoginRequest", render::<DeviceConfigWifiPortalConfigLoginRequest>),
    ("DeviceConfigEthernet", render::<DeviceConfigEthernet>),
    ("DeviceConfigEthernetDetails", render::<DeviceConfigEthernetDetails>),
    ("Procedure", render::<Procedure>),
    ("TestConfigBase", render::<TestConfigBase>),
    ("ConfigLimiter", render::<ConfigLimiter>),
    ("Test", render::<Test>),
    ("ServiceConfig", render::<ServiceConfig>),
    ("CommonParams", render::<CommonParams>),
    ("PathAnalysisConfig", render::<PathAnalysisConfig>),
    ("IcmpPingParams", render::<IcmpPingParams>),
    ("TcpPingParams", render::<TcpPingParams>),
    ("VoipMosParams", render::<VoipMosParams>),
    ("HttpGetParams", render::<HttpGetParams>),
    ("DeviceGatewayConnectivityParams", render::<DeviceGatewayConnectivityParams>),
    ("Iperf3Params", render::<Iperf3Params>),
    ("ServiceCategory", render::<ServiceCategory>),
    ("DeviceConfigWifiBand", render::<DeviceConfigWifiBand>),
    ("Restriction", render::<Restriction>),
];

fn usage() -> ! {
    eprintln!("usage: json_records_ref --list | json_records_ref RECORD [FILE...]");
    std::process::exit(2);
}

fn main() {
    let args: Vec<String> = std::env::args().skip(1).collect();
    let out = std::io::stdout();
    let mut out = out.lock();
    if args.first().map(String::as_str) == Some("--list") {
        for (name, _) in RECORDS {
            writeln!(out, "{}", name).unwrap();
        }
        return;
    }
    let name = match args.first() {
        Some(name) => name,
        None => usage(),
    };
    let reader = match RECORDS.iter().find(|(n, _)| n == name) {
        Some((_, reader)) => reader,
        None => {
            eprintln!("json_records_ref: unknown record {}", name);
            usage()
        }
    };
    if args.len() == 1 {
        let mut doc = Vec::new();
        std::io::stdin().read_to_end(&mut doc).expect("stdin");
        writeln!(out, "{}", reader(&doc)).unwrap();
    } else {
        for f in &args[1..] {
            let doc = std::fs::read(f).unwrap_or_else(|e| {
                eprintln!("json_records_ref: cannot read {}: {}", f, e);
                std::process::exit(2)
            });
            writeln!(out, "{}", reader(&doc)).unwrap();
        }
    }
}
