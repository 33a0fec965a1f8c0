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
