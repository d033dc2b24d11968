#!/usr/bin/env node
// Writes the bill of materials of a release, CycloneDX 1.5 JSON, from its build record,
// then validates it and holds it to the record (docs/releasing.md, The build record).
// Usage: NODE_PATH=FOLDER/node_modules node scripts/bill-of-materials.js RECORD OUTPUT
'use strict'
const CDX = require('@cyclonedx/cyclonedx-library')
const { PackageURL } = require('packageurl-js')
const spdxExpression = require('spdx-expression-parse')
const { v5: uuid5 } = require('uuid')
const { execFileSync } = require('child_process')
const fs = require('fs')
const path = require('path')
const { Models: M, Enums: E } = CDX

const SOURCES = [[/^glibc$/, 'LGPL-2.1-or-later'],
  [/^(gcc-[0-9]+(-cross)?|gcc-mingw-w64)$/, 'GPL-3.0-or-later WITH GCC-exception-3.1'],
  [/^binutils(-mingw-w64)?$/, 'GPL-3.0-or-later']]
const fail = message => { console.error(`bill-of-materials: ${message}`); process.exit(1) }
const dpkg = (pkg, field) => {
  try { return execFileSync('dpkg-query', ['-W', `-f=\${${field}}`, pkg], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }).trim() } catch { return '' }
}

// The record's paragraphs, each {field: [value, continuation lines...]}.
const [recordPath, output] = process.argv.slice(2)
if (!output) fail('usage: bill-of-materials.js RECORD OUTPUT')
const [head, ...programs] = fs.readFileSync(recordPath, 'utf8').split('\n\n').map(block => {
  const fields = {}
  let current
  for (const line of block.split('\n').filter(Boolean)) {
    if (line.startsWith(' ')) fields[current].push(line.slice(1))
    else { [, current] = line.match(/^([^:]+):/); const value = line.slice(current.length + 1).trim(); fields[current] = value ? [value] : [] }
  }
  return fields
})
const version = head.Version[0]
const commit = head.Commit[0]

// A Debian short licence name as an SPDX identifier ("GPL-2+" -> GPL-2.0-or-later, "Expat" -> MIT).
function spdxId (short) {
  const gnu = short.match(/^(A?L?GPL|GFDL)-([0-9]+)(\.[0-9]+)?(\+)?$/)
  const named = { Expat: 'MIT', Artistic: 'Artistic-1.0-Perl', zlib: 'Zlib' }[short] ??
    (gnu ? `${gnu[1]}-${gnu[2]}${gnu[3] ?? '.0'}-${gnu[4] ? 'or-later' : 'only'}` : short.replace(/^(BSD-[234])-clause$/, '$1-Clause'))
  return [short, named].find(id => CDX.SPDX.isSupportedSpdxId(id))
}
function licence (name, source) {
  const file = `/usr/share/doc/${name}/copyright`
  const text = fs.existsSync(file) ? fs.readFileSync(file, 'latin1') : ''
  let expression
  if (/^Format: .*copyright-format\/1\.0/.test(text)) {
    const shorts = [...text.matchAll(/^License: *(.+)$/gm)].map(m => m[1].trim())
    const terms = new Set(shorts.map(s => spdxId(s) ?? `LicenseRef-Debian-${s.replace(/[^A-Za-z0-9.-]+/g, '-')}`))
    if (terms.size) expression = [...terms].join(' AND ')
  }
  expression ??= SOURCES.find(([pattern]) => pattern.test(source))?.[1]
  if (expression) spdxExpression(expression)
  return [expression, text ? `${file} is not in Debian's machine-readable format` : `no ${file}`]
}

const bom = new M.Bom({ serialNumber: `urn:uuid:${uuid5(`wiki_filter/${version}/${commit}`, uuid5.URL)}` })
const when = new Date(Number(head['Source-Date-Epoch'][0]) * 1000)
const self = new M.Component(E.ComponentType.Application, 'wiki_filter', { bomRef: 'wiki_filter', version })
self.licenses.add(new M.SpdxLicense('MIT'))
const property = (thing, name, value) => thing.properties.add(new M.Property(`wiki_filter:${name}`, value))
property(self, 'commit', commit)
property(self, 'build-origin', head['Build-Origin'][0])
property(self, 'build-architecture', head['Build-Architecture'][0])
bom.metadata = new M.Metadata({ timestamp: when, component: self })
property(bom.metadata, 'build-record', path.basename(recordPath))
for (const line of head['Old-Packages'] ?? []) property(bom.metadata, 'old-package', line)
const library = require('@cyclonedx/cyclonedx-library/package.json')
bom.metadata.tools.components.add(new M.Component(E.ComponentType.Library, library.name, { version: library.version }))

const artifacts = new Map()
for (const line of head['Checksums-Sha256']) {
  const [digest, size, name] = line.split(' ')
  const artifact = new M.Component(E.ComponentType.File, name, { bomRef: `artifact:${name}`, version })
  artifact.hashes.set(E.HashAlgorithm['SHA-256'], digest)
  property(artifact, 'size', size)
  artifacts.set(name, artifact)
}
for (const name of [...artifacts.keys()].sort()) { bom.components.add(artifacts.get(name)); self.dependencies.add(artifacts.get(name).bomRef) }

// The component of a record's package line, "libc6-dev:arm64 2.36-9 [glibc 2.36-9]: libc.a ..." or "cmake 3.25.1-1".
const packages = new Map()
const purlOf = (qualified, pkgVersion) => {
  const [name, arch = dpkg(qualified, 'Architecture')] = qualified.split(':')
  return new PackageURL('deb', 'debian', name, pkgVersion, { arch }).toString()
}
// A package line's parts; a library built here from Debian's source package (wiki_filter_dump.exe's,
// docs/windows.md) is known by that source.
function parse (entry) {
  const match = entry.match(/^(\S+) (\S+)(?: \[(.*?)\]: (.*))?$/) ?? fail(`a package line that is not "NAME VERSION [SOURCE]: USE": ${entry}`)
  const [, qualified, pkgVersion] = match
  const installed = dpkg(qualified, 'Version')
  const built = !installed && /-mingw-w64$/.test(qualified) && match[3]
  const purl = built ? new PackageURL('deb', 'debian', match[3].split(' ')[0], pkgVersion, { arch: 'source' }).toString()
    : purlOf(qualified, pkgVersion)
  return { match, qualified, pkgVersion, installed, built, purl }
}
function pkg (entry, type) {
  const { match, qualified, pkgVersion, installed, built, purl } = parse(entry)
  if (installed !== pkgVersion && !built) fail(`${qualified} is at ${installed || 'nothing'} here, the record has ${pkgVersion}: write the bill of materials right after the build`)
  const name = qualified.split(':')[0]
  const source = match[3] ?? `${dpkg(qualified, 'source:Package')} ${dpkg(qualified, 'source:Version')}`
  if (!packages.has(purl)) {
    const component = new M.Component(type, name, { bomRef: purl, version: pkgVersion, purl })
    const [expression, why] = licence(name, source.split(' ')[0])
    if (expression) component.licenses.add(new M.LicenseExpression(expression))
    property(component, 'source', source)
    if (!expression) property(component, 'licence', `NOASSERTION: ${why}`)
    packages.set(purl, component)
    bom.components.add(component)
  }
  return packages.get(purl)
}
for (const line of head['Build-Tools'] ?? []) pkg(line, E.ComponentType.Application)
for (const paragraph of programs) {
  const [name, where] = paragraph.Program[0].split(/ (.*)/)
  const artifact = artifacts.get(name) ?? fail(`the record's program ${name} is of no artifact it lists`)
  property(artifact, 'program', where)
  property(artifact, 'linking', paragraph.Linking[0])
  for (const line of paragraph.Packages) artifact.dependencies.add(pkg(line, E.ComponentType.Library).bomRef)
}

// CycloneDX 1.5, as the library's table of versions holds it.
const CYCLONEDX_VERSION = '1.5'
const versions = Object.values(CDX).find(part => part?.SpecVersionDict).SpecVersionDict
const serializer = new CDX.Serialize.JsonSerializer(new CDX.Serialize.JSON.Normalize.Factory(versions[CYCLONEDX_VERSION]))
const json = serializer.serialize(bom, { sortLists: false, space: 2 }) + '\n'
fs.writeFileSync(`${output}.tmp`, json)
fs.renameSync(`${output}.tmp`, output)

// Valid CycloneDX 1.5 by the library's strict schema, and every artifact and package line of the record in it.
new CDX.Validation.JsonStrictValidator(CYCLONEDX_VERSION).validate(json).then(errors => {
  const written = JSON.parse(json)
  const purls = new Set(written.components.map(c => c.purl))
  const depends = new Map(written.dependencies.map(d => [d.ref, new Set(d.dependsOn ?? [])]))
  const missing = head['Checksums-Sha256'].filter(line => {
    const [digest, , name] = line.split(' ')
    return !written.components.some(c => c.name === name && c.hashes?.[0]?.content === digest)
  })
  const lines = [...(head['Build-Tools'] ?? []).map(line => ['', line]), ...programs.flatMap(p => p.Packages.map(line => [p.Program[0].split(' ')[0], line]))]
  for (const [artifact, line] of lines) {
    const { purl } = parse(line)
    if (!purls.has(purl) || (artifact && !depends.get(`artifact:${artifact}`)?.has(purl))) missing.push(`${line} (${artifact || 'a build tool'})`)
  }
  for (const error of errors ?? []) console.log(`  ${error.instancePath}: ${error.message}`)
  for (const line of missing.slice(0, 20)) console.log(`  missing: ${line}`)
  console.log(`${errors ? 'FAILED: ' : 'ok:     '}${path.basename(output)} is valid CycloneDX 1.5 (${library.name} ${library.version}, its strict JSON schema)`)
  console.log(`${missing.length ? 'FAILED: ' : 'ok:     '}every artifact (${artifacts.size}) and package line (${lines.length}) of the build record is in it, at its version`)
  process.exit(errors || missing.length ? 1 : 0)
})
