//! Reads JSON documents and prints, for each, `OK` or `ERR <error display text>`, as serde_json
//! reports them. The reference for differential tests of our strict reader's syntax errors.
//!
//! Usage: json_syntax_ref [--ignored-any] [--echo] [--hex] [FILE...]
//!   FILE...        one document per file, one output line per file, in argument order
//!   (no FILE)      stdin is one document, or with --hex one hex-encoded document per line
//!   --ignored-any  read into serde::de::IgnoredAny instead of serde_json::Value
//!   --echo         after OK, print the value re-serialised compactly (Value mode only)

use std::io::{BufRead, Read, Write};

struct Options {
    ignored_any: bool,
    echo: bool,
}

fn check(doc: &[u8], options: &Options) -> String {
    if options.ignored_any {
        match serde_json::from_slice::<serde::de::IgnoredAny>(doc) {
            Ok(_) => "OK".to_string(),
            Err(e) => format!("ERR {}", e),
        }
    } else {
        match serde_json::from_slice::<serde_json::Value>(doc) {
            Ok(v) if options.echo => format!("OK {}", serde_json::to_string(&v).unwrap()),
            Ok(_) => "OK".to_string(),
            Err(e) => format!("ERR {}", e),
        }
    }
}

fn from_hex(line: &str) -> Option<Vec<u8>> {
    let line = line.trim();
    if line.len() % 2 != 0 {
        return None;
    }
    (0..line.len())
        .step_by(2)
        .map(|i| u8::from_str_radix(line.get(i..i + 2)?, 16).ok())
        .collect()
}

fn usage() -> ! {
    eprintln!("usage: json_syntax_ref [--ignored-any] [--echo] [--hex] [FILE...]");
    std::process::exit(2);
}

fn main() {
    let mut options = Options { ignored_any: false, echo: false };
    let mut hex = false;
    let mut files = Vec::new();
    for arg in std::env::args().skip(1) {
        match arg.as_str() {
            "--ignored-any" => options.ignored_any = true,
            "--echo" => options.echo = true,
            "--hex" => hex = true,
            "-h" | "--help" => usage(),
            a if a.starts_with("--") => usage(),
            _ => files.push(arg),
        }
    }
    if hex && !files.is_empty() {
        usage();
    }
    let stdout = std::io::stdout();
    let mut out = stdout.lock();
    if !files.is_empty() {
        for f in &files {
            match std::fs::read(f) {
                Ok(doc) => writeln!(out, "{}", check(&doc, &options)).unwrap(),
                Err(e) => {
                    eprintln!("json_syntax_ref: cannot read {}: {}", f, e);
                    std::process::exit(2);
                }
            }
        }
    } else if hex {
        for line in std::io::stdin().lock().lines() {
            let line = line.expect("stdin");
            match from_hex(&line) {
                Some(doc) => writeln!(out, "{}", check(&doc, &options)).unwrap(),
                None => {
                    eprintln!("json_syntax_ref: not a hex line: {}", line);
                    std::process::exit(2);
                }
            }
        }
    } else {
        let mut doc = Vec::new();
        std::io::stdin().read_to_end(&mut doc).expect("stdin");
        writeln!(out, "{}", check(&doc, &options)).unwrap();
    }
}
