//! Generates the prost messages from the project's .proto files, and a table from every message's
//! full name to a function that decodes, re-encodes and renders it.

use heck::{ToSnakeCase, ToUpperCamelCase};
use prost::Message;
use std::fmt::Write;
use std::path::{Path, PathBuf};

fn protos(dir: &Path, out: &mut Vec<PathBuf>) {
    for entry in std::fs::read_dir(dir).expect("proto folder") {
        let path = entry.unwrap().path();
        if path.is_dir() {
            protos(&path, out);
        } else if path.extension().map_or(false, |e| e == "proto") {
            out.push(path);
        }
    }
}

const KEYWORDS: &[&str] = &["as", "break", "const", "continue", "crate", "else", "enum", "extern", "false", "fn", "for",
    "if", "impl", "in", "let", "loop", "match", "mod", "move", "mut", "pub", "ref", "return", "self", "static", "struct",
    "super", "trait", "true", "type", "unsafe", "use", "where", "while", "async", "await", "dyn", "abstract", "become",
    "box", "do", "final", "macro", "override", "priv", "typeof", "unsized", "virtual", "yield", "try"];

fn module(name: &str) -> String {
    let m = name.to_snake_case();
    if KEYWORDS.contains(&m.as_str()) { format!("r#{}", m) } else { m }
}

fn walk(m: &prost_types::DescriptorProto, full: &str, path: &str, table: &mut String) {
    let name = m.name();
    let full = format!("{}.{}", full, name);
    let rust = format!("{}::{}", path, name.to_upper_camel_case());
    if !m.options.as_ref().map_or(false, |o| o.map_entry()) {
        writeln!(table, "    (\"{}\", run::<{}>),", full, rust).unwrap();
    }
    let nested_path = format!("{}::{}", path, module(name));
    for n in &m.nested_type {
        walk(n, &full, &nested_path, table);
    }
}

fn main() {
    let root = PathBuf::from(std::env::var("CARGO_MANIFEST_DIR").unwrap()).join("../../../rpc");
    let root = root.canonicalize().expect("rpc folder");
    let mut files = Vec::new();
    protos(&root.join("services"), &mut files);
    files.sort();
    for f in &files {
        println!("cargo:rerun-if-changed={}", f.display());
    }
    let out = PathBuf::from(std::env::var("OUT_DIR").unwrap());
    let fds_path = out.join("descriptors.bin");
    let mut config = prost_build::Config::new();
    config.file_descriptor_set_path(&fds_path);
    config.compile_protos(&files, &[root.clone(), PathBuf::from("/usr/include")]).expect("protoc");
    let fds = prost_types::FileDescriptorSet::decode(std::fs::read(&fds_path).unwrap().as_slice()).unwrap();
    let mut table = String::from("const MESSAGES: &[(&str, Runner)] = &[\n");
    for file in &fds.file {
        if file.package() != "tarnwick" {
            continue;
        }
        for m in &file.message_type {
            walk(m, ".tarnwick", "tarnwick", &mut table);
        }
    }
    table.push_str("];\n");
    std::fs::write(out.join("messages.rs"), table.replace("(\".tarnwick.", "(\"tarnwick.")).unwrap();
}
