// The system resolver on a name this machine answers itself.
run("dns_resolve", async () => {
  const name = "localhost";
  const reply = await callPal("ResolveDns", [[2, "s", name]]);
  const success = pb.first(reply, 1);
  if (!success) throw new Error("look-up failed (reason " + (pb.first(pb.decode(pb.first(reply, 2) || []), 1) || 0) + ")");
  const s = pb.decode(success);
  const answers = (s[2] || []).map((b) => pb.decode(b)).map((a) => pb.text(pb.first(a, 4)) || pb.text(pb.first(a, 3)));
  report("dns_resolve", answers.length > 0, { name: name, answers: answers.join(" "), time: (pb.first(s, 6) || 0) + " ms" },
         { answers: answers });
});
