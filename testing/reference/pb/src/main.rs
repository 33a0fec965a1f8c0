//! Decodes lines of hex as one RPC message with prost and prints, per line,
//! "OK <hex of the re-encoding> <{:?}>" or "ERR <DecodeError display>".
//!
//! Usage: pb_codec_ref MESSAGE < hex-lines | pb_codec_ref --list

#![allow(clippy::all)]

use std::io::{BufRead, Write};

pub mod tarnwick {
    include!(concat!(env!("OUT_DIR"), "/tarnwick.rs"));
}

type Runner = fn(&[u8]) -> String;

fn run<M: prost::Message + Default + std::fmt::Debug>(bytes: &[u8]) -> String {
    match M::decode(bytes) {
        Ok(m) => {
            let hex: String = m.encode_to_vec().iter().map(|b| format!("{:02x}", b)).collect();
            format!("OK {} {:?}", hex, m)
        }
        Err(e) => format!("ERR {}", e),
    }
}

include!(concat!(env!("OUT_DIR"), "/messages.rs"));

fn from_hex(line: &str) -> Option<Vec<u8>> {
    let line = line.trim();
    if line.len() % 2 != 0 {
        return None;
    }
    (0..line.len()).step_by(2).map(|i| u8::from_str_radix(line.get(i..i + 2)?, 16).ok()).collect()
}

fn usage() -> ! {
    eprintln!("usage: pb_codec_ref MESSAGE < hex-lines | pb_codec_ref --list");
    std::process::exit(2);
}

fn main() {
    let args: Vec<String> = std::env::args().skip(1).collect();
    if args.len() != 1 {
        usage();
    }
    let out = std::io::stdout();
    let mut out = out.lock();
    if args[0] == "--list" {
        for (name, _) in MESSAGES {
            writeln!(out, "{}", name).unwrap();
        }
        return;
    }
    let runner = match MESSAGES.iter().find(|(n, _)| *n == args[0]) {
        Some((_, r)) => r,
        None => {
            eprintln!("pb_codec_ref: unknown message {}", args[0]);
            usage()
        }
    };
    for line in std::io::stdin().lock().lines() {
        let line = line.expect("stdin");
        match from_hex(&line) {
            Some(bytes) => writeln!(out, "{}", runner(&bytes)).unwrap(),
            None => {
                eprintln!("pb_codec_ref: not a hex line: {}", line);
                std::process::exit(2);
            }
        }
    }
}
