#!/usr/bin/python3
"""Turns a valid signed SAML response into a hostile one for tests, or
into an honest one signed another way.

    /usr/bin/python3 hostile.py VARIANT < response.b64 > hostile.b64

Runs in the identity provider's folder: variants that must pass the
signature checks to reach a later one have their response and assertion
signed again with idp-key.pem;
"other-key" signs with other-key.pem. "assertion-signed" and
"response-signed" keep only the one signature; "sha1" signs both again
with rsa-sha1 over sha1 digests.
"""

import base64
import copy
import datetime
import os
import subprocess
import sys
import tempfile

from lxml import etree

P = "urn:oasis:names:tc:SAML:2.0:protocol"
A = "urn:oasis:names:tc:SAML:2.0:assertion"
DS = "http://www.w3.org/2000/09/xmldsig#"
NS = {"p": P, "a": A, "ds": DS}


def one(node, path):
    return node.xpath(path, namespaces=NS)[0]


def stamp(delta):
    t = datetime.datetime.now(datetime.timezone.utc) + delta
    return t.strftime("%Y-%m-%dT%H:%M:%SZ")


def drop_response_signature(root):
    for sig in root.xpath("p:Response/ds:Signature | /p:Response/ds:Signature", namespaces=NS):
        sig.getparent().remove(sig)


def xmlsec_sign(root, key, xpath):
    with tempfile.TemporaryDirectory() as d:
        src = os.path.join(d, "in.xml")
        with open(src, "wb") as f:
            f.write(etree.tostring(root))
        out = subprocess.run(
            ["xmlsec1", "--sign", "--privkey-pem", key, "--id-attr:ID", A + ":Assertion", "--id-attr:ID",
             P + ":Response", "--node-xpath", xpath, src],
            check=True, capture_output=True).stdout
    return etree.fromstring(out)


RESPONSE_SIGNATURE = "/*[local-name()='Response']/*[local-name()='Signature']"


def clear_signatures(root):
    for sig in root.xpath("//ds:Signature", namespaces=NS):
        one(sig, "ds:SignedInfo/ds:Reference/ds:DigestValue").text = ""
        one(sig, "ds:SignatureValue").text = ""
        for ki in sig.xpath("ds:KeyInfo", namespaces=NS):
            sig.remove(ki)


def resign(root, key):
    """Signs the assertion and then the response again with key, in their old signature elements."""
    clear_signatures(root)
    root = xmlsec_sign(root, key, "//*[local-name()='Assertion']/*[local-name()='Signature']")
    return xmlsec_sign(root, key, RESPONSE_SIGNATURE)


def evil_assertion(signed, same_id):
    evil = copy.deepcopy(signed)
    for sig in evil.xpath("ds:Signature", namespaces=NS):
        evil.remove(sig)
    if not same_id:
        evil.set("ID", "id-evil")
    one(evil, "a:Subject/a:NameID").text = "mallory@example.org"
    return evil


def main():
    variant = sys.argv[1]
    data = base64.b64decode(sys.stdin.read())
    parser = etree.XMLParser(resolve_entities=False, no_network=True)
    root = etree.fromstring(data, parser)
    # None when the assertion is encrypted: only "assertion-signed" applies.
    assertion = next(iter(root.xpath("a:Assertion", namespaces=NS)), None)
    prefix = b""

    if variant in ("wrap-before", "wrap-after", "dup-id"):
        drop_response_signature(root)
        evil = evil_assertion(assertion, variant == "dup-id")
        if variant == "wrap-after":
            assertion.addnext(evil)
        else:
            assertion.addprevious(evil)
    elif variant == "wrap-extensions":
        drop_response_signature(root)
        evil = evil_assertion(assertion, True)
        ext = etree.Element("{%s}Extensions" % P)
        one(root, "a:Issuer").addnext(ext)
        assertion.addprevious(evil)
        ext.append(assertion)
    elif variant == "assertion-signed":
        drop_response_signature(root)
    elif variant == "response-signed":
        for sig in assertion.xpath("ds:Signature", namespaces=NS):
            assertion.remove(sig)
        clear_signatures(root)
        root = xmlsec_sign(root, "idp-key.pem", RESPONSE_SIGNATURE)
    elif variant == "sha1":
        for m in root.xpath("//ds:SignatureMethod", namespaces=NS):
            m.set("Algorithm", DS + "rsa-sha1")
        for m in root.xpath("//ds:DigestMethod", namespaces=NS):
            m.set("Algorithm", DS + "sha1")
        root = resign(root, "idp-key.pem")
    elif variant == "unsigned":
        for sig in root.xpath("//ds:Signature", namespaces=NS):
            sig.getparent().remove(sig)
    elif variant == "other-key":
        root = resign(root, "other-key.pem")
    elif variant == "changed-nameid":
        one(assertion, "a:Subject/a:NameID").text = "mallory@example.org"
    elif variant == "comment-nameid":
        nid = one(assertion, "a:Subject/a:NameID")
        text = nid.text
        nid.text = text[:3]
        c = etree.Comment("x")
        nid.append(c)
        c.tail = text[3:]
    elif variant in ("audience", "destination", "recipient", "expired", "not-yet-valid", "unknown-request",
                     "resigned"):
        if variant == "audience":
            one(assertion, "a:Conditions/a:AudienceRestriction/a:Audience").text = "http://elsewhere/sp"
        elif variant == "destination":
            root.set("Destination", "http://elsewhere/acs")
        elif variant == "recipient":
            one(assertion, "a:Subject/a:SubjectConfirmation/a:SubjectConfirmationData").set(
                "Recipient", "http://elsewhere/acs")
        elif variant == "expired":
            for n in assertion.xpath(".//*[@NotOnOrAfter]", namespaces=NS):
                n.set("NotOnOrAfter", stamp(datetime.timedelta(minutes=-5)))
        elif variant == "not-yet-valid":
            one(assertion, "a:Conditions").set("NotBefore", stamp(datetime.timedelta(minutes=5)))
        elif variant == "unknown-request":
            one(assertion, "a:Subject/a:SubjectConfirmation/a:SubjectConfirmationData").set(
                "InResponseTo", "id-" + "0" * 40)
        root = resign(root, "idp-key.pem")
    elif variant == "doctype-external":
        prefix = b'<!DOCTYPE r [<!ENTITY e SYSTEM "file:///etc/passwd">]>'
        one(assertion, "a:Subject/a:NameID").text = "&e;"
    elif variant == "doctype-nested":
        prefix = (b'<!DOCTYPE r [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">'
                  b'<!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;">]>')
        one(assertion, "a:Subject/a:NameID").text = "&c;"
    else:
        sys.exit("unknown variant " + variant)

    out = etree.tostring(root)
    if variant.startswith("doctype-"):
        out = out.replace(b"&amp;e;", b"&e;").replace(b"&amp;c;", b"&c;")
    sys.stdout.write(base64.b64encode(prefix + out).decode())


if __name__ == "__main__":
    main()
