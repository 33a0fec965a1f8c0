//! Decrypts a provisioning token with the fernet crate and reads its payload with serde_json, trying
//! the production key and then the staging key. Prints "OK" and the payload's `{:?}` (the
//! registration credential masked), or "ERR" and the error message; the TRACE lines go to stderr.
//!
//! Usage: provisioning_token_ref PRODUCTION_KEY STAGING_KEY < token  (one final line feed is dropped)

use serde::Deserialize;
use std::fmt;
use std::io::Read;

const TARGET: &str = "tarnwick::models::config";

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
            .field("provision_token", &format_args!("***"))
            .field("sensor_gateway_url", &self.sensor_gateway_url)
            .field("dashgroup_uid", &self.dashgroup_uid)
            .field("hierarchy_node_uid", &self.hierarchy_node_uid)
            .finish()
    }
}

fn from_token(token: &str, key: &str) -> Result<ProvisioningPayload, &'static str> {
    let fernet = fernet::Fernet::new(key.trim_end_matches('='))
        .ok_or("Invalid Fernet Secret - the secret given is invalid.")?;
    let plain = fernet.decrypt(token).map_err(|_| "Failed to decrypt provisioning token.")?;
    serde_json::from_slice(&plain).map_err(|_| "Failed to decode provisioning token.")
}

fn trace(message: &str) {
    eprintln!("TRACE {}: {}", TARGET, message);
}

fn main() {
    let args: Vec<String> = std::env::args().skip(1).collect();
    if args.len() != 2 {
        eprintln!("usage: provisioning_token_ref PRODUCTION_KEY STAGING_KEY < token");
        std::process::exit(2);
    }
    let mut token = String::new();
    std::io::stdin().read_to_string(&mut token).expect("stdin");
    if token.ends_with('\n') {
        token.pop();
    }
    if token.ends_with('\r') {
        token.pop();
    }
    trace("Trying decrypting provisioning token with production key");
    let result = match from_token(&token, &args[0]) {
        Ok(p) => {
            trace("Provisioning token successfully decoded with production key");
            Ok(p)
        }
        Err(e) => {
            trace(&format!("Decrypting provisioning token with production key failed: {}", e));
            trace("Trying decrypting provisioning token with staging key");
            from_token(&token, &args[1])
        }
    };
    match result {
        Ok(p) => println!("OK\n{:?}", p),
        Err(e) => println!("ERR\n{}", e),
    }
}
